/*
 * Builds replies and turns them into HTTP/1.1 text. The factories set the status, the media type
 * and a body already in compact JSON, and bytes() adds the head from those fields.
 */
#include "zellori_fixture/reply.h"

#include "common/json_text.h"

namespace zellori::fixture {
namespace {

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // A status without a case still gets a well-formed status line, such as "HTTP/1.1 418
        // Error".
        default:
            return "Error";
    }
}

}  // namespace

Reply Reply::page(const nlohmann::json& document) {
    return {200, "application/vnd.zellori+json", compactJSON(document)};
}

Reply Reply::json(int status, const nlohmann::json& body) {
    return {status, "application/json", compactJSON(body)};
}

Reply Reply::error(int status, std::string_view text) {
    return json(status, {{"error", text}});
}

std::string Reply::bytes() const {
    std::string result = "HTTP/1.1 " + std::to_string(status) + " ";
    result += reason(status);
    result += "\r\nContent-Type: " + contentType;
    // The size counts bytes, not characters, as Content-Length requires: "é" in UTF-8 adds two.
    result += "\r\nContent-Length: " + std::to_string(body.size());
    result += "\r\nConnection: close\r\n\r\n";
    result += body;
    return result;
}

}  // namespace zellori::fixture
