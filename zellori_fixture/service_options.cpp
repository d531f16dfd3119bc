/*
 * Turns the argument list into options: an optional port first, then name and path pairs. The port
 * text is checked last, so a faulty option is reported ahead of a bad port.
 */
#include "zellori_fixture/service_options.h"

namespace zellori::fixture {
namespace {

constexpr const char* usage =
    "Usage: zellori-fixture [PORT] [--port-file PATH] [--state-file PATH]";

// Decimal 0 to 65535 with an optional leading "+"; leading zeros are fine.
std::optional<uint16_t> parsePort(const std::string& text) {
    size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
    if (start == text.size()) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        // Checked after each digit, so value never exceeds 655359 before the refusal and cannot
        // overflow, however long the text.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

ServiceOptions parseCommandLine(const std::vector<std::string>& arguments) {
    ServiceOptions options;
    std::string portText = "8765";
    size_t next = 0;
    // Just a leading "--" marks an option, so "-1" is taken as the port and refused by parsePort.
    if (!arguments.empty() && !arguments[0].starts_with("--")) {
        portText = arguments[0];
        next = 1;
    }
    for (; next < arguments.size(); next += 2) {
        const std::string& name = arguments[next];
        // Tested before the name, so even an unknown last option is told it requires a path. For a
        // repeated option the last path wins.
        if (next + 1 == arguments.size()) {
            throw CommandLineError(name + " requires a path");
        }
        if (name == "--port-file") {
            options.portFile = arguments[next + 1];
        } else if (name == "--state-file") {
            options.stateFile = arguments[next + 1];
        } else {
            throw CommandLineError(usage);
        }
    }
    std::optional<uint16_t> port = parsePort(portText);
    if (!port) {
        throw CommandLineError("invalid port: " + portText);
    }
    options.port = *port;
    return options;
}

}  // namespace zellori::fixture
