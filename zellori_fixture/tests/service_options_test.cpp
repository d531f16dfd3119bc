// The program's command line and start-up: messages and exit statuses, the port file, and the
// listener bound to 127.0.0.1 only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "zellori_fixture/tests/running_fixture.h"

namespace zellori::fixture::testing {
namespace {

using zellori::testing::builtProgram;
using zellori::testing::ChildProcess;
using zellori::testing::TemporaryDirectory;

// Puts the program's path before the arguments. Unlike RunningFixture it adds no port or port
// file, so a test controls the whole command line.
std::vector<std::string> fixtureCommand(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {builtProgram("zellori-fixture")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing with
// 0600 also shows that none of those is set.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status;
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(FixtureCommandLine, RefusedArgumentsEndWithTheirMessage) {
    const std::string usage =
        "Usage: zellori-fixture [PORT] [--port-file PATH] [--state-file PATH]\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // A last argument without a partner is reported as lacking a path before its name is checked,
    // hence the message for a lone "--verbose"; with a value after it, the unknown name gives the
    // usage text. "-1" is read as a port, while "--port-file" in first place is not. 65536 is one
    // past the largest port.
    const std::vector<Case> cases = {
        {{"--port-file"}, "--port-file requires a path\n"},
        {{"0", "--state-file"}, "--state-file requires a path\n"},
        {{"0", "--port-file", "a", "--verbose"}, "--verbose requires a path\n"},
        {{"--verbose", "yes"}, usage},
        {{"0", "extra", "argument"}, usage},
        {{"65536"}, "invalid port: 65536\n"},
        {{"-1"}, "invalid port: -1\n"},
        {{"+"}, "invalid port: +\n"},
        {{"80a"}, "invalid port: 80a\n"},
        {{"999999999999999999999"}, "invalid port: 999999999999999999999\n"},
        {{""}, "invalid port: \n"},
    };
    for (const Case& c : cases) {
        ChildProcess fixture(fixtureCommand(c.arguments));
        // wait gives the exit status. The message must be the whole of standard error, with
        // nothing on standard output.
        EXPECT_EQ(fixture.wait(), 1) << c.message;
        EXPECT_EQ(fixture.standardError(), c.message);
        EXPECT_EQ(fixture.readRemainingOutput(), "");
    }
}

TEST(FixtureCommandLine, PublishesTheBoundPortAndListensOnlyOn127001) {
    TemporaryDirectory directory;
    std::filesystem::path ignored = directory.path() / "ignored-port";
    std::filesystem::path portFile = directory.path() / "a" / "b" / "port";
    // A repeated option keeps its last value; "+0" is port 0.
    ChildProcess fixture(fixtureCommand({"+0", "--port-file", ignored, "--port-file", portFile}));
    // The short wait is both the pause between looks and the check that the program has not exited
    // early.
    for (int attempt = 0; attempt < 1000 && !std::filesystem::exists(portFile); ++attempt) {
        ASSERT_FALSE(fixture.wait(std::chrono::milliseconds(10))) << fixture.standardError();
    }
    // The file is read as soon as it exists, so it has to appear with its full text at once.
    std::string text = readFile(portFile);
    ASSERT_TRUE(text.ends_with("\n")) << text;
    int port = std::stoi(text);
    EXPECT_GT(port, 0);
    // std::stoi skips leading blanks and stops at the first non-digit, so only this comparison
    // shows that the file holds the number and a line break and nothing else.
    EXPECT_EQ(text, std::to_string(port) + "\n");
    EXPECT_EQ(modeOf(portFile), 0600);
    // The program had to create the folders "a" and "b" itself; the inner one must be open to its
    // owner only.
    EXPECT_EQ(modeOf(portFile.parent_path()), 0700);
    EXPECT_FALSE(std::filesystem::exists(ignored));

    // The port file can appear before the message is printed, so the message gets a wait of its
    // own.
    for (int attempt = 0; attempt < 1000 && fixture.standardError().empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fixture.standardError(),
              "fixture listening on http://127.0.0.1:" + std::to_string(port) + "\n");

    // Another loopback address reaches this host too, but not the listener.
    FileDescriptor other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // This is 127.0.0.2. A listener bound to all addresses would accept the connection, so a
    // refusal shows the narrower binding.
    address.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_NE(::connect(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    // Shows that the refusal came from the address and not from a listener that had gone away.
    EXPECT_NO_THROW(connectToLoopback(static_cast<uint16_t>(port)));
}

TEST(FixtureCommandLine, StartFailuresEndTheProcess) {
    RunningFixture running;
    TemporaryDirectory directory;
    std::filesystem::path aFile = directory.path() / "file";
    writeFileAtomically(aFile, "x");

    // The port is held by the other fixture, which lives until the end of the test.
    ChildProcess busyPort(fixtureCommand({std::to_string(running.port())}));
    EXPECT_EQ(busyPort.wait(), 1);
    EXPECT_EQ(busyPort.standardError(), "fixture failed: Address already in use\n");

    // With port 0 the listener finds a free port, leaving the port file as the obstacle: its
    // parent is a plain file, so no folder can be made there.
    ChildProcess unpublished(fixtureCommand({"0", "--port-file", aFile / "port"}));
    EXPECT_EQ(unpublished.wait(), 1);
    EXPECT_TRUE(unpublished.standardError().starts_with("Cannot publish fixture port: "))
        << unpublished.standardError();
    EXPECT_TRUE(unpublished.standardError().ends_with("Not a directory\n"))
        << unpublished.standardError();
}

}  // namespace
}  // namespace zellori::fixture::testing
