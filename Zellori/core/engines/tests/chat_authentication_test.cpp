// The credential a packaged app sends to the user's own zellori-host: the token the real host
// publishes in the runtime folder while it runs, and nothing from a file it did not write there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Zellori/core/engines/chat_authentication.h"
#include "common/file_descriptor.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

namespace fs = std::filesystem;
using testing::readText;

// No test that uses this number starts a host on it. It only has to be the same in tokenName and
// in the lookup, so that the file written is the one looked for.
constexpr quint16 port = 29436;
// Sixty-four lowercase characters, the form the last test shows to be accepted. ShortToken and
// UpperCaseToken each change one property of it.
const std::string token(64, 'a');

// XDG_RUNTIME_DIR for the duration of a test, as it was afterwards.
class RuntimeFolder {
public:
    // The old value is read in the initializer list, before the body overwrites the variable.
    // Unset is kept apart from empty, so the destructor can remove a variable that was not there
    // before.
    explicit RuntimeFolder(const std::optional<std::string>& value)
        : old_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")
                   ? std::optional(qgetenv("XDG_RUNTIME_DIR"))
                   : std::nullopt) {
        set(value ? std::optional(QByteArray::fromStdString(*value)) : std::nullopt);
    }
    ~RuntimeFolder() { set(old_); }

private:
    // No value removes the variable instead of setting it to an empty one, which is how
    // NoRuntimeFolder runs without it.
    static void set(const std::optional<QByteArray>& value) {
        if (value)
            qputenv("XDG_RUNTIME_DIR", *value);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

    std::optional<QByteArray> old_;
};

// Empty when the result is a token, so that comparing with an expected message fails the check
// instead of throwing from the variant.
QString errorText(const ChatToken& result) {
    const auto* error = std::get_if<EngineError>(&result);
    return error ? error->description : QString();
}

// The status code zellori-host on `port` answers a turn request carrying `bearer` with.
int turnStatus(int port, const std::string& bearer) {
    const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Failures before an answer arrives give 0, which is no HTTP status, so the caller's
    // comparison with 400 or 401 fails.
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 0;
    // The declared length of 2 is exactly the body `{}`. A larger number would leave the host
    // waiting for bytes that never come.
    const std::string request =
        "POST /chat/turn HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + bearer +
        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    if (sendAll(socket.get(), request))
        return 0;
    std::string answer;
    char buffer[512];
    // An answer may arrive in pieces, so reading goes on until the 12 characters up to the end of
    // the status code are there, or the connection ends or fails.
    for (ssize_t got;
         answer.size() < 12 && (got = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, std::size_t(got));
    // In "HTTP/1.1 400 ..." the first 9 characters are the version and a space, and the 3 after
    // them give 400. A shorter answer gives 0.
    return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3))
                                                                  : 0;
}

TEST(LocalHostToken, IsTheTokenTheRunningHostAcceptsAndGoesWithIt) {
    zellori::testing::TemporaryDirectory runtime;
    zellori::testing::TemporaryDirectory data;
    zellori::testing::ChildOptions options;
    // The host gets the folder through its own environment. This process is pointed at it only
    // later, by `folder`.
    options.environment["XDG_RUNTIME_DIR"] = runtime.path().string();
    zellori::testing::ChildProcess host(
        {zellori::testing::builtProgram("zellori-host").string(), "--port-file",
         (data.path() / "port").string(), "--data-dir", (data.path() / "host").string()},
        options);
    // Waits for the host to write its port, at most 400 times 25 ms, which is 10 s.
    for (int i = 0; i < 400 && readText(data.path() / "port").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The leading "0" makes an empty file read as 0 instead of making stoi throw, and does not
    // change a real port: "029436" is 29436. The assertion below then shows what the host wrote to
    // standard error.
    const int hostPort = std::stoi("0" + readText(data.path() / "port"));
    ASSERT_NE(hostPort, 0) << host.standardError();
    RuntimeFolder folder(runtime.path().string());

    const ChatToken found = ChatAuthentication::localHostToken(quint16(hostPort));
    ASSERT_TRUE(std::holds_alternative<QString>(found)) << errorText(found).toStdString();
    const std::string sent = std::get<QString>(found).toStdString();
    // The host reads the body only for a client that sent its token: then the empty turn is
    // refused as such, and any other client is refused for the missing token.
    EXPECT_EQ(turnStatus(hostPort, sent), 400);
    EXPECT_EQ(turnStatus(hostPort, std::string(64, '0')), 401);
    EXPECT_EQ(errorText(ChatAuthentication::localHostToken(quint16(hostPort + 1))),
              "The local Zellori host is not running. Start it with: systemctl --user start "
              "zellori-host")
        << "another port is another host";

    ::kill(host.pid(), SIGTERM);
    // The lookup comes after the exit, since a host still shutting down might not have withdrawn
    // its token yet. Status 0 also shows that SIGTERM led to an orderly end and did not simply
    // kill the process.
    ASSERT_EQ(host.wait(), 0);
    EXPECT_EQ(errorText(ChatAuthentication::localHostToken(quint16(hostPort))),
              "The local Zellori host is not running. Start it with: systemctl --user start "
              "zellori-host");
}

// What is in the runtime folder, and the error (a part of it) the app shows instead of a token.
struct RefusedCase {
    const char* name;
    // Fills a fresh temporary folder for the case and returns the value XDG_RUNTIME_DIR gets.
    // Returning nothing leaves the variable unset.
    std::function<std::optional<std::string>(const fs::path& folder)> prepare;  // the variable
    const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusedCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RefusedCase& refused, std::ostream* out) {
    *out << refused.name;
}

// The temporary stream closes at the end of its statement, so the contents are on file before the
// mode becomes 0600. With that mode, a refusal is not about who else may read the file.
void writeToken(const fs::path& path, const std::string& contents) {
    std::ofstream(path) << contents;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

const fs::path tokenName = "zellori-host-" + std::to_string(port) + ".token";

class RefusedLocalHostToken : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedLocalHostToken, IsNeverSent) {
    zellori::testing::TemporaryDirectory folder;
    // prepare() runs before the variable changes. Being declared after `folder`, `variable` is
    // destroyed first, so the old value is back before the folder goes.
    RuntimeFolder variable(GetParam().prepare(folder.path()));
    const ChatToken result = ChatAuthentication::localHostToken(port);
    // The streamed text is evaluated only when the check fails, and then the result does hold a
    // QString, so std::get cannot throw here.
    EXPECT_FALSE(std::holds_alternative<QString>(result))
        << std::get<QString>(result).toStdString();
    EXPECT_TRUE(errorText(result).contains(QString::fromUtf8(GetParam().error)))
        << errorText(result).toStdString();
}

// Each case puts one obstacle in the way, most of them beside an otherwise good token, so the
// expected text tells which check refused it. The names become parts of test names and must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLocalHostToken,
    ::testing::Values(
        RefusedCase{"NoRuntimeFolder", [](const fs::path&) { return std::nullopt; },
                    "runtime folder (XDG_RUNTIME_DIR) is not set"},
        RefusedCase{"RelativeRuntimeFolder",
                    [](const fs::path& folder) {
                        // The token itself is good and the relative path does lead to it, so only
                        // the form of the path can be the reason for the refusal.
                        writeToken(folder / tokenName, token);
                        return fs::relative(folder).string();
                    },
                    "runtime folder (XDG_RUNTIME_DIR) is not set"},
        // Another user could have put the token of a host of theirs there.
        RefusedCase{"RuntimeFolderOthersMayEnter",
                    [](const fs::path& folder) {
                        writeToken(folder / tokenName, token);
                        ::chmod(folder.c_str(), 0755);
                        return folder.string();
                    },
                    "not this user's alone"},
        RefusedCase{"RuntimeFolderIsALink",
                    [](const fs::path& folder) {
                        // The real folder is private and holds a good token. What remains to
                        // refuse is that the variable names a link to it.
                        fs::create_directory(folder / "real");
                        ::chmod((folder / "real").c_str(), 0700);
                        writeToken(folder / "real" / tokenName, token);
                        fs::create_directory_symlink(folder / "real", folder / "link");
                        return (folder / "link").string();
                    },
                    "not this user's alone"},
        RefusedCase{"NoHost", [](const fs::path& folder) { return folder.string(); },
                    "The local Zellori host is not running. Start it with: systemctl --user "
                    "start zellori-host"},
        RefusedCase{"TokenFileIsALink",
                    [](const fs::path& folder) {
                        writeToken(folder / "elsewhere", token);
                        fs::create_symlink(folder / "elsewhere", folder / tokenName);
                        return folder.string();
                    },
                    "Cannot read the local Zellori host's token file"},
        RefusedCase{"TokenFileIsAPipe",
                    [](const fs::path& folder) {
                        ::mkfifo((folder / tokenName).c_str(), 0600);
                        // Nothing opens the pipe for writing, so a lookup that opened it in the
                        // ordinary blocking way would hang here instead of failing.
                        return folder.string();
                    },
                    "it is not a file"},
        RefusedCase{"TokenFileIsAFolder",
                    [](const fs::path& folder) {
                        fs::create_directory(folder / tokenName);
                        return folder.string();
                    },
                    "it is not a file"},
        RefusedCase{"EmptyTokenFile",
                    [](const fs::path& folder) {
                        writeToken(folder / tokenName, "");
                        return folder.string();
                    },
                    "holds no token"},
        RefusedCase{"ShortToken",
                    [](const fs::path& folder) {
                        // With its line feed this file is 64 bytes long, so a check of the file's
                        // size alone would take it for a token.
                        writeToken(folder / tokenName, std::string(63, 'a') + "\n");
                        return folder.string();
                    },
                    "holds no token"},
        RefusedCase{"UpperCaseToken",
                    [](const fs::path& folder) {
                        writeToken(folder / tokenName, std::string(64, 'A') + "\n");
                        return folder.string();
                    },
                    "holds no token"},
        // A header line ends at a line feed: a second line would become a header of its own.
        RefusedCase{"TwoLines",
                    [](const fs::path& folder) {
                        writeToken(folder / tokenName, token + "\nX-Extra: 1\n");
                        return folder.string();
                    },
                    "holds no token"},
        RefusedCase{"LongFile",
                    [](const fs::path& folder) {
                        // The file is 64 + 8192 + 1 = 8257 bytes and starts with a good token.
                        // Reading only the beginning and trimming the spaces would accept it,
                        // since the last character is what spoils it.
                        writeToken(folder / tokenName, token + std::string(8192, ' ') + "a");
                        return folder.string();
                    },
                    "holds no token"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The counterpart of the refused cases: the file has 65 bytes and the token 64, because the line
// feed must not reach the request header. It also shows that a plain TemporaryDirectory passes the
// folder checks, so those cases fail for their own reasons.
TEST(LocalHostToken, IsReadWithTheLineFeedTheHostEndsItWith) {
    zellori::testing::TemporaryDirectory folder;
    writeToken(folder.path() / tokenName, token + "\n");
    RuntimeFolder variable(folder.path().string());
    EXPECT_EQ(ChatAuthentication::localHostToken(port), ChatToken(QString::fromStdString(token)));
}

}  // namespace
}  // namespace zellori
