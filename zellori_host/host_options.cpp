// The command line of zellori-host.
#include "zellori_host/host_options.h"

#include <charconv>

namespace zellori::host {

const char hostUsage[] =
    "usage: zellori-host [--port PORT] [--port-file PATH] [--client-dir DIR] [--data-dir DIR]\n"
    "                    [--token-file PATH] [--heartbeat-ms MILLISECONDS]\n"
    "Runs chat turns for the Zellori app on 127.0.0.1 with the local model command-line tools.\n";

namespace {

template <typename Number>
bool parseNumber(const std::string& text, Number& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

ParsedOptions parseHostOptions(const std::vector<std::string>& arguments) {
    HostOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--help" || name == "-h")
            return {std::nullopt, "", true};
        if (i + 1 == arguments.size()) {
            return {std::nullopt, name.rfind("--", 0) == 0 ? name + " needs a value"
                                                           : "unexpected argument " + name};
        }
        const std::string& value = arguments[++i];
        if (name == "--port") {
            if (!parseNumber(value, options.port))
                return {std::nullopt, "invalid port " + value};
        } else if (name == "--port-file") {
            options.portFile = value;
        } else if (name == "--client-dir") {
            options.clientDir = value;
        } else if (name == "--data-dir") {
            options.dataDir = value;
        } else if (name == "--token-file") {
            options.tokenFile = value;
        } else if (name == "--heartbeat-ms") {
            unsigned milliseconds = 0;
            if (!parseNumber(value, milliseconds) || milliseconds == 0) {
                return {std::nullopt, "invalid heartbeat interval " + value};
            }
            options.heartbeatInterval = std::chrono::milliseconds(milliseconds);
        } else {
            return {std::nullopt, "unknown option " + name};
        }
    }
    return {options, ""};
}

}  // namespace zellori::host
