// The command line of zellori-host.
#include <gtest/gtest.h>

#include "zellori_host/host_options.h"

namespace zellori::host {
namespace {

// Each option gets a value of its own, so a value that lands in the wrong field fails its line
// here.
TEST(HostOptions, ReadsEveryOption) {
    // An option and its value are separate elements of the list, as a shell would pass them.
    ParsedOptions parsed =
        parseHostOptions({"--port", "8080", "--port-file", "p", "--client-dir", "c", "--data-dir",
                          "d", "--token-file", "t", "--heartbeat-ms", "250"});
    // `options` is empty when parsing fails, and the lines below dereference it, so the test has
    // to stop here; the parser's message then says why.
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->listen.authority(), "127.0.0.1:8080");
    EXPECT_EQ(parsed.options->portFile, "p");
    EXPECT_EQ(parsed.options->clientDir, "c");
    EXPECT_EQ(parsed.options->dataDir, "d");
    EXPECT_EQ(parsed.options->tokenFile, "t");
    EXPECT_EQ(parsed.options->heartbeatInterval, std::chrono::milliseconds(250));
    // No arguments at all is a valid command line: it gives the loopback address and port 0, with
    // which the system picks a free port at bind time.
    EXPECT_EQ(parseHostOptions({}).options->listen.authority(), "127.0.0.1:0");
    // `--help` stands alone, without a value, unlike the options above.
    EXPECT_TRUE(parseHostOptions({"--help"}).help);
}

TEST(HostOptions, ReadsTheRemoteAccessOptions) {
    ParsedOptions parsed = parseHostOptions(
        {"--relay-port", "2222", "--relay-port-file", "r", "--owner-key", "o", "--client-key", "k",
         "--enrollment-window-ms", "50", "--relay-hold-ms", "300"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    // `relayListen` is an optional inside the options, so it needs its own check before it is
    // dereferenced.
    ASSERT_TRUE(parsed.options->relayListen);
    EXPECT_EQ(parsed.options->relayListen->authority(), "127.0.0.1:2222");
    EXPECT_EQ(parsed.options->relayPortFile, "r");
    EXPECT_EQ(parsed.options->ownerKeyFile, "o");
    EXPECT_EQ(parsed.options->clientKeyFile, "k");
    EXPECT_EQ(parsed.options->enrollmentWindow, std::chrono::milliseconds(50));
    EXPECT_EQ(parsed.options->relayHold, std::chrono::milliseconds(300));

    // The relay listens only when asked; a port file alone asks for any free port.
    ParsedOptions none = parseHostOptions({});
    EXPECT_FALSE(none.options->relayListen);
    // Durations of different units compare by length, so this holds for a field in milliseconds
    // too: 10 minutes are 600000 ms.
    EXPECT_EQ(none.options->enrollmentWindow, std::chrono::minutes(10));
    EXPECT_EQ(none.options->relayHold, std::chrono::seconds(20));
    EXPECT_EQ(parseHostOptions({"--relay-port-file", "r"}).options->relayListen->authority(),
              "127.0.0.1:0");
    // Port 0 is a real request for a relay on any free port and must not be taken for an absent
    // option, which would leave `relayListen` empty.
    EXPECT_EQ(parseHostOptions({"--relay-port", "0"}).options->relayListen->authority(),
              "127.0.0.1:0");
}

TEST(HostOptions, RejectsWhatItCannotUse) {
    // Each row is a command line with one reason for refusal. The port rows sit at the edges of
    // the 16-bit range: 65535 is the last usable port, so 65536 and -1 both fail. Zero is refused
    // for the heartbeat interval and the enrollment window, though it is a valid port.
    struct Case {
        std::vector<std::string> arguments;
        // The whole message is compared, with the offending text quoted in it, so a change of
        // wording in the parser needs the same change here.
        const char* error;
    } cases[] = {
        {{"--port", "65536"}, "invalid port 65536"},
        {{"--port", "-1"}, "invalid port -1"},
        {{"--port"}, "--port needs a value"},
        {{"--heartbeat-ms", "0"}, "invalid heartbeat interval 0"},
        {{"--relay-port", "70000"}, "invalid relay port 70000"},
        {{"--enrollment-window-ms", "0"}, "invalid enrollment window 0"},
        {{"--relay-hold-ms", "soon"}, "invalid relay hold time soon"},
        {{"--verbose", "1"}, "unknown option --verbose"},
        {{"stray"}, "unexpected argument stray"},
        {{"--listen", "127.0.0.1:0", "--port", "80"}, "give --listen or --port, not both"},
        {{"--relay-port", "22", "--relay-listen", "127.0.0.1:0"},
         "give --relay-listen or --relay-port, not both"},
        {{"--tls-certificate", "c"}, "--tls-certificate needs --tls-key, its private key"},
        {{"--tls-key", "k", "--listen", "[::1]:0"},
         "--tls-key needs --tls-certificate, its certificate"},
        {{"--listen", "localhost:80"},
         "--listen: localhost in localhost:80 is not an IP address (an IPv6 address goes in "
         "brackets, as in [::1]:8080)"},
        {{"--listen", "::1:80"},
         "--listen: ::1 in ::1:80 is not an IP address (an IPv6 address goes in brackets, as in "
         "[::1]:8080)"},
        {{"--relay-listen", "[127.0.0.1]:22"},
         "--relay-listen: 127.0.0.1 in [127.0.0.1]:22 is not an IP address (an IPv6 address goes "
         "in brackets, as in [::1]:8080)"},
        {{"--listen", "[fe80::1%eth0]:80"},
         "--listen: fe80::1%eth0 in [fe80::1%eth0]:80 is not an IP address (an IPv6 address goes "
         "in brackets, as in [::1]:8080)"},
        {{"--listen", "127.0.0.1"},
         "--listen: 127.0.0.1 is not ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},
        {{"--listen", "[::1]"},
         "--listen: [::1] is not ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},
        {{"--listen", "[::1]80"},
         "--listen: [::1]80 is not ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},
        {{"--listen", "127.0.0.1:65536"}, "--listen: invalid port 65536 in 127.0.0.1:65536"},
        {{"--relay-listen", "127.0.0.1:"},
         "--relay-listen: 127.0.0.1: is not ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080"},
        {{"--listen", "127.0.0.1:+80"}, "--listen: invalid port +80 in 127.0.0.1:+80"},
        {{"--listen"}, "--listen needs a value"},
    };
    for (const Case& c : cases) {
        ParsedOptions parsed = parseHostOptions(c.arguments);
        // Nothing below dereferences `options`, so a failure need not end the test and the
        // remaining rows still run.
        EXPECT_FALSE(parsed.options);
        EXPECT_EQ(parsed.error, c.error);
    }
}

// A listener other computers reach carries chat credentials, so it needs TLS: the host's own or a
// proxy's in front. Loopback is 127.0.0.0/8 and ::1, nothing else.
TEST(HostOptions, AnAddressOtherComputersReachNeedsTLS) {
    // The tail that follows "--listen ADDRESS" in each refusal; the address is repeated as the
    // user wrote it.
    const std::string advice =
        " is reachable from other computers: add --tls-certificate FILE --tls-key FILE for "
        "HTTPS, or --behind-tls-proxy when a TLS proxy such as nginx is in front";
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:0", true},       {"127.0.0.2:8080", true},
        {"127.255.255.254:1", true}, {"[::1]:8443", true},
        {"0.0.0.0:8443", false},     {"128.0.0.1:80", false},
        {"192.0.2.7:80", false},     {"[::]:80", false},
        {"[2001:db8::1]:80", false}, {"[::ffff:127.0.0.1]:80", false},
    };
    for (const Case& c : cases) {
        // With no TLS option given, the address alone decides whether the command line is
        // accepted.
        ParsedOptions plain = parseHostOptions({"--listen", c.address});
        EXPECT_EQ(bool(plain.options), c.loopback) << c.address;
        // An accepted command line leaves the error empty.
        EXPECT_EQ(plain.error, c.loopback ? "" : "--listen " + std::string(c.address) + advice);
        // Either way of having TLS makes every address of the table acceptable. One list puts its
        // TLS options after `--listen` and the other before it, so the parser can judge the
        // address only once it has read all the arguments.
        const std::vector<std::vector<std::string>> secured = {
            {"--listen", c.address, "--tls-certificate", "c", "--tls-key", "k"},
            {"--behind-tls-proxy", "--listen", c.address},
        };
        for (const auto& arguments : secured) {
            ParsedOptions parsed = parseHostOptions(arguments);
            ASSERT_TRUE(parsed.options) << c.address << ": " << parsed.error;
            EXPECT_EQ(parsed.options->listen.authority(), c.address);
            EXPECT_EQ(parsed.options->listen.loopback(), c.loopback) << c.address;
        }
    }
    // The key comes before the address and the certificate after it, so the two halves of the pair
    // need not be neighbours or in a set order.
    ParsedOptions tls =
        parseHostOptions({"--tls-key", "k", "--listen", "0.0.0.0:443", "--tls-certificate", "c"});
    ASSERT_TRUE(tls.options) << tls.error;
    EXPECT_EQ(tls.options->tlsCertificateFile, "c");
    EXPECT_EQ(tls.options->tlsKeyFile, "k");
    // The host's own certificate and a proxy in front are separate settings; giving the first must
    // not switch on the second.
    EXPECT_FALSE(tls.options->behindTlsProxy);
    EXPECT_TRUE(parseHostOptions({"--listen", "10.1.2.3:80", "--behind-tls-proxy"})
                    .options->behindTlsProxy);
}

// Addresses are kept in their short form, the one clients are told to use; the relay takes any
// address, since SSH is encrypted already.
TEST(HostOptions, ReadsListenAddresses) {
    struct Case {
        std::vector<std::string> arguments;
        const char* listen;
        const char* relay;  // nullptr: no relay
    } cases[] = {
        {{"--listen", "127.0.0.2:0"}, "127.0.0.2:0", nullptr},
        {{"--listen", "[0:0:0:0:0:0:0:1]:80"}, "[::1]:80", nullptr},
        {{"--listen", "[::1]:65535"}, "[::1]:65535", nullptr},
        {{"--port", "29436"}, "127.0.0.1:29436", nullptr},
        {{"--relay-listen", "0.0.0.0:2222"}, "127.0.0.1:0", "0.0.0.0:2222"},
        {{"--relay-listen", "[2001:DB8::22]:22"}, "127.0.0.1:0", "[2001:db8::22]:22"},
        {{"--relay-listen", "127.0.0.2:0", "--relay-port-file", "r"}, "127.0.0.1:0", "127.0.0.2:0"},
        {{"--listen", "127.0.0.1:1", "--listen", "127.0.0.3:2"}, "127.0.0.3:2", nullptr},
    };
    for (const Case& c : cases) {
        ParsedOptions parsed = parseHostOptions(c.arguments);
        ASSERT_TRUE(parsed.options) << c.listen << ": " << parsed.error;
        EXPECT_EQ(parsed.options->listen.authority(), c.listen);
        // This check also catches a relay that appears unasked, as when `--listen` alone is given.
        EXPECT_EQ(bool(parsed.options->relayListen), c.relay != nullptr) << c.listen;
        // The check above lets the test go on after a mismatch, so both sides are tested again
        // before either is dereferenced.
        if (c.relay && parsed.options->relayListen) {
            EXPECT_EQ(parsed.options->relayListen->authority(), c.relay);
        }
    }
}

}  // namespace
}  // namespace zellori::host
