/*
 * Collects a connection's bytes in one buffer and moves from incomplete to either complete or
 * refused, both final. Each call to consume first looks for the end of the head; once found, the
 * request line and headers are checked in one pass and the body's start and length are fixed.
 * After that it just waits until enough bytes have arrived. The body is a view into the buffer, so
 * it lasts no longer than the parser.
 */
#include "zellori_fixture/http_request_parser.h"

#include <utility>
#include <vector>

#include "common/unicode_text.h"

namespace zellori::fixture {
namespace {

// Empty parts are kept, so "GET  / HTTP/1.1" with two spaces gives four parts and fails the check
// for three. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(end + separator.size());
    }
}

// Header names are compared without regard to case; ASCII letters are enough for the names checked
// here.
std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

// One or more ASCII digits, at most `limit`.
std::optional<size_t> parseContentLength(std::string_view text, size_t limit) {
    if (text.empty()) {
        return std::nullopt;
    }
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<size_t>(c - '0');
        // Checking after each digit stops long input before `value` can overflow. Leading zeros
        // pass, so "007" is 7, while "+7" is refused.
        if (value > limit) {
            return std::nullopt;
        }
    }
    return value;
}

// A control byte in the request line would reach the log as it is: a line feed there forges a
// log line of the client's choosing, an escape sequence rewrites the reader's terminal.
bool hasControlByte(std::string_view text) {
    for (char c : text) {
        // Where char is signed, the bytes of non-ASCII text would be negative and pass for control
        // bytes without this cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace

HTTPRequestParser::HTTPRequestParser(RequestLineHandler onRequestLine)
    : onRequestLine_(std::move(onRequestLine)) {}

HTTPRequestParser::Status HTTPRequestParser::consume(std::string_view bytes) {
    if (status_ != Status::incomplete) {
        return status_;
    }
    buffer_.append(bytes);
    if (!bodyOffset_) {
        Status headStatus = readHead();
        // readHead returns incomplete both for an unfinished head and for one just accepted;
        // `bodyOffset_` tells them apart, and an accepted head falls through because its body may
        // already be here.
        if (headStatus != Status::incomplete || !bodyOffset_) {
            return headStatus;
        }
    }
    if (buffer_.size() - *bodyOffset_ >= contentLength_) {
        status_ = Status::complete;
    }
    return status_;
}

std::string_view HTTPRequestParser::body() const {
    if (status_ != Status::complete) {
        return {};
    }
    return std::string_view(buffer_).substr(*bodyOffset_, contentLength_);
}

HTTPRequestParser::Status HTTPRequestParser::refuse(std::string reason) {
    refusal_ = std::move(reason);
    status_ = Status::refused;
    return status_;
}

HTTPRequestParser::Status HTTPRequestParser::readHead() {
    // Resumes three bytes before the old end: after 100 bytes without a match the search starts at
    // 97, which catches a split terminator without rescanning the rest.
    size_t headEnd = buffer_.find("\r\n\r\n", searchedUpTo_);
    if (headEnd == std::string::npos) {
        if (buffer_.size() > maximumHeadSize) {
            return refuse("headers too large");
        }
        // The terminator may straddle the next read.
        searchedUpTo_ = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
        return Status::incomplete;
    }
    std::string_view head = std::string_view(buffer_).substr(0, headEnd);
    // The size is tested again because an oversized head can arrive together with its terminator.
    if (headEnd + 4 > maximumHeadSize || !isValidUTF8(head)) {
        return refuse("invalid headers");
    }

    std::vector<std::string_view> lines = split(head, "\r\n");
    std::vector<std::string_view> requestLine = split(lines[0], " ");
    if (hasControlByte(lines[0]) || requestLine.size() != 3 || requestLine[2] != "HTTP/1.1" ||
        !requestLine[1].starts_with('/')) {
        return refuse("invalid request line");
    }
    method_ = requestLine[0];
    target_ = requestLine[1];
    if (onRequestLine_) {
        onRequestLine_(method_, target_);
    }

    bool sawContentLength = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) {
            return refuse("invalid header");
        }
        std::string name = lowercased(lines[i].substr(0, colon));
        std::string_view value = trimSpacesAndTabs(lines[i].substr(colon + 1));
        if (name == "transfer-encoding") {
            return refuse("transfer encoding is unsupported");
        }
        if (name == "content-length") {
            std::optional<size_t> length = parseContentLength(value, maximumContentLength);
            // A second Content-Length is refused even if it repeats the same value. With none, the
            // length stays 0 and the request has no body.
            if (sawContentLength || !length) {
                return refuse("invalid content length");
            }
            sawContentLength = true;
            contentLength_ = *length;
        }
    }
    // Set last, so a refused head leaves no body offset.
    bodyOffset_ = headEnd + 4;
    return Status::incomplete;
}

}  // namespace zellori::fixture
