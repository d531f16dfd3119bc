// The command line of zellori-host.
#include <gtest/gtest.h>

#include "zellori_host/host_options.h"

namespace zellori::host {
namespace {

TEST(HostOptions, ReadsEveryOption) {
    ParsedOptions parsed =
        parseHostOptions({"--port", "8080", "--port-file", "p", "--client-dir", "c", "--data-dir",
                          "d", "--token-file", "t", "--heartbeat-ms", "250"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->port, 8080);
    EXPECT_EQ(parsed.options->portFile, "p");
    EXPECT_EQ(parsed.options->clientDir, "c");
    EXPECT_EQ(parsed.options->dataDir, "d");
    EXPECT_EQ(parsed.options->tokenFile, "t");
    EXPECT_EQ(parsed.options->heartbeatInterval, std::chrono::milliseconds(250));
    EXPECT_EQ(parseHostOptions({}).options->port, 0);
    EXPECT_TRUE(parseHostOptions({"--help"}).help);
}

TEST(HostOptions, ReadsTheRemoteAccessOptions) {
    ParsedOptions parsed = parseHostOptions(
        {"--relay-port", "2222", "--relay-port-file", "r", "--owner-key", "o", "--client-key", "k",
         "--enrollment-window-ms", "50", "--relay-hold-ms", "300"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->relayPort, 2222);
    EXPECT_EQ(parsed.options->relayPortFile, "r");
    EXPECT_EQ(parsed.options->ownerKeyFile, "o");
    EXPECT_EQ(parsed.options->clientKeyFile, "k");
    EXPECT_EQ(parsed.options->enrollmentWindow, std::chrono::milliseconds(50));
    EXPECT_EQ(parsed.options->relayHold, std::chrono::milliseconds(300));

    // The relay listens only when asked; a port file alone asks for any free port.
    ParsedOptions none = parseHostOptions({});
    EXPECT_FALSE(none.options->relayPort);
    EXPECT_EQ(none.options->enrollmentWindow, std::chrono::minutes(10));
    EXPECT_EQ(none.options->relayHold, std::chrono::seconds(20));
    EXPECT_EQ(parseHostOptions({"--relay-port-file", "r"}).options->relayPort, 0);
    EXPECT_EQ(parseHostOptions({"--relay-port", "0"}).options->relayPort, 0);
}

TEST(HostOptions, RejectsWhatItCannotUse) {
    struct Case {
        std::vector<std::string> arguments;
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
    };
    for (const Case& c : cases) {
        ParsedOptions parsed = parseHostOptions(c.arguments);
        EXPECT_FALSE(parsed.options);
        EXPECT_EQ(parsed.error, c.error);
    }
}

}  // namespace
}  // namespace zellori::host
