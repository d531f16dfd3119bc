// Reads one HTTP/1.1 request from the bytes of a connection as they arrive: the head with its
// limits, then exactly the body that Content-Length announces.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zellori::fixture {

class HTTPRequestParser {
public:
    // The head, including its final "\r\n\r\n", may take up to this many bytes.
    static constexpr size_t maximumHeadSize = 65536;
    static constexpr size_t maximumContentLength = 12582912;

    enum class Status { incomplete, complete, refused };

    // `onRequestLine` hears the method and target as soon as the request line is accepted, even
    // when a header line after it is refused. An accepted request line holds no control byte
    // (below 0x20, or 0x7F), so the two can be logged as they are.
    using RequestLineHandler = std::function<void(const std::string&, const std::string&)>;
    explicit HTTPRequestParser(RequestLineHandler onRequestLine = {});

    // Takes the next bytes; once complete or refused, further bytes are ignored.
    Status consume(std::string_view bytes);

    Status status() const { return status_; }
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    // Exactly Content-Length bytes; what follows them is ignored. Valid once complete.
    std::string_view body() const;
    // Why the request was refused (the error text of a 400 answer).
    const std::string& refusal() const { return refusal_; }

private:
    Status readHead();
    Status refuse(std::string reason);

    RequestLineHandler onRequestLine_;
    std::string buffer_;
    std::optional<size_t> bodyOffset_;
    size_t contentLength_ = 0;
    std::string method_;
    std::string target_;
    Status status_ = Status::incomplete;
    std::string refusal_;
    size_t searchedUpTo_ = 0;  // where the search for the end of the head resumes
};

}  // namespace zellori::fixture
