// The command line of zellori-host.
#include "zellori_host/host_options.h"

#include <charconv>

namespace zellori::host {

const char hostUsage[] =
    "usage: zellori-host [--port PORT] [--port-file PATH] [--client-dir DIR] [--data-dir DIR]\n"
    "                    [--token-file PATH] [--heartbeat-ms MILLISECONDS]\n"
    "                    [--relay-port PORT] [--relay-port-file PATH] [--owner-key PATH]\n"
    "                    [--client-key PATH] [--enrollment-window-ms MILLISECONDS]\n"
    "                    [--relay-hold-ms MILLISECONDS]\n"
    "       zellori-host user add|list|remove ... (see zellori-host user --help)\n"
    "Runs chat turns for the Zellori app on 127.0.0.1 with the local model command-line tools,\n"
    "and relays SSH connections made to the relay port to the computer the owner approved.\n"
    "Chat clients send the host's token, an account's chat credential (zellori-host user add)\n"
    "or the secret of a device the owner allowed to chat.\n"
    "  --token-file PATH  the token chat clients send as \"Authorization: Bearer TOKEN\";\n"
    "                     without it the host makes one and writes it, readable by this user\n"
    "                     alone, to $XDG_RUNTIME_DIR/zellori-host-PORT.token until it exits\n"
    "  --data-dir DIR     the chats' working folders and host.sqlite3, the accounts, the\n"
    "                     remote-access devices, grants and used owner nonces (default:\n"
    "                     $XDG_DATA_HOME/Zellori/host, ~/.local/share/Zellori/host)\n"
    "  --owner-key PATH   the owner's 32-byte Ed25519 public key, read at each decision\n"
    "  --client-key PATH  the SSH public key of the client that logs in through the relay\n";

namespace {

template <typename Number>
bool parseNumber(const std::string& text, Number& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parseMilliseconds(const std::string& text, std::chrono::milliseconds& value) {
    unsigned milliseconds = 0;
    if (!parseNumber(text, milliseconds) || milliseconds == 0)
        return false;
    value = std::chrono::milliseconds(milliseconds);
    return true;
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
            if (!parseMilliseconds(value, options.heartbeatInterval))
                return {std::nullopt, "invalid heartbeat interval " + value};
        } else if (name == "--relay-port") {
            std::uint16_t port = 0;
            if (!parseNumber(value, port))
                return {std::nullopt, "invalid relay port " + value};
            options.relayPort = port;
        } else if (name == "--relay-port-file") {
            options.relayPortFile = value;
        } else if (name == "--owner-key") {
            options.ownerKeyFile = value;
        } else if (name == "--client-key") {
            options.clientKeyFile = value;
        } else if (name == "--enrollment-window-ms") {
            if (!parseMilliseconds(value, options.enrollmentWindow))
                return {std::nullopt, "invalid enrollment window " + value};
        } else if (name == "--relay-hold-ms") {
            if (!parseMilliseconds(value, options.relayHold))
                return {std::nullopt, "invalid relay hold time " + value};
        } else {
            return {std::nullopt, "unknown option " + name};
        }
    }
    if (!options.relayPortFile.empty() && !options.relayPort)
        options.relayPort = 0;
    return {options, ""};
}

}  // namespace zellori::host
