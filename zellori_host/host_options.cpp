// The command line of zellori-host.
#include "zellori_host/host_options.h"

#include <charconv>

namespace zellori::host {

// Holds the usage text and turns the argument vector into a HostOptions value. One pass from left
// to right fills the options and stops at the first bad argument. Rules that involve several
// options are checked only after the pass, so the order in which they were given does not matter.
// The result carries the options, an error message or the request for help.
const char hostUsage[] =
    "usage: zellori-host [--listen ADDRESS:PORT | --port PORT] [--port-file PATH]\n"
    "                    [--tls-certificate PATH --tls-key PATH] [--behind-tls-proxy]\n"
    "                    [--client-dir DIR] [--data-dir DIR] [--token-file PATH]\n"
    "                    [--heartbeat-ms MILLISECONDS]\n"
    "                    [--relay-listen ADDRESS:PORT | --relay-port PORT]\n"
    "                    [--relay-port-file PATH] [--owner-key PATH] [--client-key PATH]\n"
    "                    [--enrollment-window-ms MILLISECONDS] [--relay-hold-ms MILLISECONDS]\n"
    "       zellori-host user add|list|remove ... (see zellori-host user --help)\n"
    "Runs chat turns for the Zellori app with the local model command-line tools, and relays\n"
    "SSH connections made to the relay port to the computer the owner approved.\n"
    "Chat clients send the host's token, an account's chat credential (zellori-host user add)\n"
    "or the secret of a device the owner allowed to chat.\n"
    "  --listen ADDRESS:PORT  where chat clients connect: an IPv4 address or an IPv6 address\n"
    "                     in brackets ([::1]:8443); PORT 0 takes any free port (default:\n"
    "                     127.0.0.1:0). An address other computers reach needs TLS:\n"
    "                     --tls-certificate and --tls-key, or --behind-tls-proxy\n"
    "  --port PORT        the same as --listen 127.0.0.1:PORT\n"
    "  --tls-certificate PATH  the PEM certificate, then its intermediate certificates, that\n"
    "                     the host answers HTTPS with\n"
    "  --tls-key PATH     the certificate's PEM private key, without a passphrase and\n"
    "                     readable by this user alone (chmod 600)\n"
    "  --behind-tls-proxy a TLS proxy such as nginx takes the clients' connections and passes\n"
    "                     them on to --listen in plain HTTP\n"
    "  --port-file PATH   where the host writes its port once it listens\n"
    "  --token-file PATH  the token chat clients send as \"Authorization: Bearer TOKEN\";\n"
    "                     without it the host makes one and writes it, readable by this user\n"
    "                     alone, to $XDG_RUNTIME_DIR/zellori-host-PORT.token until it exits\n"
    "  --data-dir DIR     the chats' working folders and host.sqlite3, the accounts, the\n"
    "                     remote-access devices, grants and used owner nonces (default:\n"
    "                     $XDG_DATA_HOME/Zellori/host, ~/.local/share/Zellori/host)\n"
    "  --relay-listen ADDRESS:PORT  where SSH clients connect to reach the approved computer,\n"
    "                     written as for --listen; SSH is encrypted already, so the relay\n"
    "                     speaks no TLS and may listen on any address (default: no relay)\n"
    "  --relay-port PORT  the same as --relay-listen 127.0.0.1:PORT\n"
    "  --relay-port-file PATH  where the host writes the relay's port (without --relay-listen\n"
    "                     or --relay-port the relay listens on 127.0.0.1 at any free port)\n"
    "  --owner-key PATH   the owner's 32-byte Ed25519 public key, read at each decision\n"
    "  --client-key PATH  the SSH public key of the client that logs in through the relay\n";

namespace {

// Accepts the text only if all of it is one number that fits the type of `value`. For a 16-bit
// port, "80x" fails because parsing stops before the x, and "70000" fails as out of range. Leading
// spaces and a plus sign are refused too, since from_chars skips neither. `value` may already be
// written when this returns false: "80x" leaves 80 in it.
template <typename Number>
bool parseNumber(const std::string& text, Number& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Parses into a local first, so `value` changes only on success. Zero is refused, and so is "-5",
// because from_chars takes no minus sign for an unsigned type.
bool parseMilliseconds(const std::string& text, std::chrono::milliseconds& value) {
    unsigned milliseconds = 0;
    if (!parseNumber(text, milliseconds) || milliseconds == 0)
        return false;
    value = std::chrono::milliseconds(milliseconds);
    return true;
}

// What makes the options as a whole unusable, or nothing.
std::string conflict(const HostOptions& options, bool listenGiven, bool portGiven,
                     bool relayListenGiven, bool relayPortGiven) {
    // Both options write to the same address, so together the outcome would depend on their order.
    if (listenGiven && portGiven)
        return "give --listen or --port, not both";
    if (relayListenGiven && relayPortGiven)
        return "give --relay-listen or --relay-port, not both";
    // The two tests differ only when exactly one of the files was named; both or neither passes.
    if (options.tlsKeyFile.empty() != options.tlsCertificateFile.empty())
        return options.tlsKeyFile.empty() ? "--tls-certificate needs --tls-key, its private key"
                                          : "--tls-key needs --tls-certificate, its certificate";
    // Credentials and chats must not cross the network in clear text.
    if (!options.listen.loopback() && options.tlsCertificateFile.empty() && !options.behindTlsProxy)
        return "--listen " + options.listen.authority() +
               " is reachable from other computers: add --tls-certificate FILE --tls-key FILE "
               "for HTTPS, or --behind-tls-proxy when a TLS proxy such as nginx is in front";
    return "";
}

}  // namespace

// Later values replace earlier ones when an option is repeated: "--port 1 --port 2" gives port 2.
// On an error the partly filled options are dropped and only the message is returned.
ParsedOptions parseHostOptions(const std::vector<std::string>& arguments) {
    HostOptions options;
    // These record that an option was given, which the values cannot tell: "--port 0" leaves the
    // listen address equal to its default.
    bool listenGiven = false, portGiven = false, relayListenGiven = false, relayPortGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        // Help ends the parse at once, so later arguments and the combined rules are not looked
        // at. An error further left is still reported first.
        if (name == "--help" || name == "-h")
            return {std::nullopt, "", true};
        // This flag takes no value, so it is handled before the step below, which would otherwise
        // consume the next argument as its value.
        if (name == "--behind-tls-proxy") {
            options.behindTlsProxy = true;
            continue;
        }
        // The last argument has no value after it. rfind with position 0 matches only at the start
        // of the name, so "--port" is reported as needing a value and "extra" as unexpected.
        if (i + 1 == arguments.size()) {
            return {std::nullopt, name.rfind("--", 0) == 0 ? name + " needs a value"
                                                           : "unexpected argument " + name};
        }
        // Steps over the value, so that the loop's own increment lands on the next name. Whatever
        // follows a name is its value, even if it looks like an option: "--port --help" reports an
        // invalid port.
        const std::string& value = arguments[++i];
        if (name == "--listen" || name == "--relay-listen") {
            std::string problem;
            std::optional<ListenAddress> address = parseListenAddress(value, problem);
            if (!address)
                return {std::nullopt, name + ": " + problem};
            if (name == "--listen") {
                options.listen = *address;
                listenGiven = true;
            } else {
                options.relayListen = address;
                relayListenGiven = true;
            }
        } else if (name == "--port") {
            // Writes only the port and keeps the default loopback IP. If --listen was given as
            // well, the mix of both is refused by conflict() after the loop.
            if (!parseNumber(value, options.listen.port))
                return {std::nullopt, "invalid port " + value};
            portGiven = true;
        } else if (name == "--tls-certificate") {
            options.tlsCertificateFile = value;
        } else if (name == "--tls-key") {
            options.tlsKeyFile = value;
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
            // The port is parsed before `relayListen` is set, because a set `relayListen` means
            // that a relay was asked for.
            std::uint16_t port = 0;
            if (!parseNumber(value, port))
                return {std::nullopt, "invalid relay port " + value};
            options.relayListen = ListenAddress{"127.0.0.1", port};
            relayPortGiven = true;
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
    // A port file alone also asks for a relay, on the default address. This waits for the end of
    // the loop because --relay-listen or --relay-port may come after --relay-port-file.
    if (!options.relayPortFile.empty() && !options.relayListen)
        options.relayListen = ListenAddress{};
    // An empty string from conflict() means that the options fit together.
    if (std::string problem =
            conflict(options, listenGiven, portGiven, relayListenGiven, relayPortGiven);
        !problem.empty())
        return {std::nullopt, problem};
    return {options, ""};
}

}  // namespace zellori::host
