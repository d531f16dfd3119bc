// What zellori-host refuses before any route sees a request.
#include "zellori_host/request_screen.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>

#include "Zellori/core/voice/recording_limit.h"

namespace zellori::host {
namespace {

// A message of the app is text; a few megabytes are far more than anyone types or pastes.
constexpr std::size_t turnLimit = 4'194'304;
// The app sends relay chunks of at most 64 KiB and reads no remote-access body above 128 KiB.
constexpr std::size_t remoteAccessLimit = 131'072;

const std::regex channelWrite("/mac-access/devices/[0-9a-f]{32}/channels/[0-9a-f]{32}/write");

// The media type of a Content-Type value, in lower case, without its parameters.
std::string mediaType(const std::string& value) {
    std::string type = value.substr(0, value.find(';'));
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    type.erase(std::find_if_not(type.rbegin(), type.rend(), blank).base(), type.end());
    type.erase(type.begin(), std::find_if_not(type.begin(), type.end(), blank));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type;
}

// The type the route of a POST to `path` reads. Every one of them is a type a web page cannot
// post without asking first, so a page's form or simple request never reaches a route.
const char* expectedType(const std::string& path) {
    if (path == "/chat/transcribe")
        return "audio/mp4";
    if (std::regex_match(path, channelWrite))
        return "application/octet-stream";
    return "application/json";
}

}  // namespace

std::size_t bodyLimit(const std::string& method, const std::string& path) {
    if (method != "POST")
        return 0;
    if (path == "/chat/transcribe")
        return maximumRecordingBytes;
    if (path == "/chat/turn")
        return turnLimit;
    return remoteAccessLimit;
}

std::optional<Refusal> screenRequest(const httplib::Request& request,
                                     const ListenAddress& listener) {
    // A name that is not this address is how a page that rebound its own name to a loopback
    // address reaches the host; the app always names the address. A server other computers
    // reach is named by its own name, and every route there needs a credential.
    const std::string own = listener.authority();
    if (listener.loopback() &&
        (request.get_header_value_count("Host") != 1 || request.get_header_value("Host") != own))
        return Refusal{403, "This host answers requests for " + own + " only."};
    // Browsers name the page a request comes from; the app never sends an Origin.
    if (request.has_header("Origin"))
        return Refusal{403, "This host does not answer web pages."};

    if (request.has_header("Transfer-Encoding"))
        return Refusal{411, "Send the body with a Content-Length."};
    std::size_t length = 0;
    if (request.has_header("Content-Length")) {
        const std::string text = request.get_header_value("Content-Length");
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (request.get_header_value_count("Content-Length") != 1 || text.empty() ||
            error != std::errc() || end != text.data() + text.size())
            return Refusal{400, "The Content-Length is not a number."};
    }
    if (length > bodyLimit(request.method, request.path))
        return Refusal{413, "The request body is too large."};

    if (request.method == "POST") {
        const char* expected = expectedType(request.path);
        if (mediaType(request.get_header_value("Content-Type")) != expected)
            return Refusal{415, std::string("Send this request as ") + expected + "."};
    }
    return std::nullopt;
}

}  // namespace zellori::host
