// Accounts as their owner meets them: `zellori-host user …` on a host's data folder, and the
// credential it prints once running turns on the real host there, until the account is removed.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/sha256.h"
#include "zellori_host/tests/running_host.h"

namespace zellori::host {
namespace {

using nlohmann::json;
using zellori::testing::readText;

struct CommandResult {
    int status = -1;
    std::string out, err;
};

// Runs `zellori-host user ARGUMENTS… --data-dir DATA`.
CommandResult user(const std::filesystem::path& data, std::vector<std::string> arguments) {
    std::vector<std::string> command{zellori::testing::builtProgram("zellori-host").string(),
                                     "user"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {"--data-dir", data.string()});
    zellori::testing::ChildProcess process(command);
    process.closeInput();
    CommandResult result;
    result.out = process.readRemainingOutput();
    result.status = process.wait().value_or(-1);
    result.err = process.standardError();
    return result;
}

// The headers of a turn, or of a recording with `type` "audio/mp4", that send `credential`.
httplib::Headers bearing(const std::string& credential,
                         const std::string& type = "application/json") {
    return {{"Authorization", "Bearer " + credential}, {"Content-Type", type}};
}

// True when the turn was run to its end.
bool finished(const Reply& reply) {
    if (reply.status != 200)
        return false;
    const std::vector<std::string> types = reply.types();
    return !types.empty() && types.back() == "done";
}

// Every byte of the store, its write-ahead log included.
std::string storeBytes(const std::filesystem::path& data) {
    return readText(data / "host.sqlite3") + readText(data / "host.sqlite3-wal");
}

const std::string answer =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";

TEST(HostAccounts, AnAccountsCredentialRunsTurnsUntilTheAccountIsRemoved) {
    RunningHost host("echo ran >> \"$ZELLORI_WORK_DIR/../ran\"\necho '" + answer + "'\n");
    const auto data = host.root() / "data";
    const auto ran = data / "sessions" / threadA / "ran";

    const CommandResult added = user(data, {"add", "alice"});
    ASSERT_EQ(added.status, 0) << added.err;
    ASSERT_TRUE(std::regex_match(added.out, std::regex("[0-9a-f]{64}\n"))) << added.out;
    const std::string credential = added.out.substr(0, 64);
    // Printed once: the store, the list and a second "add" never show it or its hash.
    EXPECT_EQ(storeBytes(data).find(credential), std::string::npos);
    const CommandResult again = user(data, {"add", "alice"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    const CommandResult listed = user(data, {"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(std::regex_match(
        listed.out, std::regex("alice  created \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
        << listed.out;
    for (const std::string& secret : {credential, sha256Hex(credential)})
        EXPECT_EQ((listed.out + listed.err + again.err).find(secret), std::string::npos);

    // Another 64-digit credential, the stored hash sent as one, and none at all.
    std::string wrong = credential;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    for (const std::string& refused : {wrong, sha256Hex(credential), std::string()}) {
        EXPECT_EQ(host.post("/chat/turn", bearing(refused), turnBody()).status, 401) << refused;
        EXPECT_EQ(host.post("/chat/transcribe", bearing(refused, "audio/mp4"), json("")).status,
                  401)
            << refused;
    }
    EXPECT_EQ(readText(ran), "");

    EXPECT_TRUE(finished(host.post("/chat/turn", bearing(credential), turnBody())));
    EXPECT_EQ(readText(ran), "ran\n");
    // Past the credential check, an empty recording is what is refused.
    EXPECT_EQ(host.post("/chat/transcribe", bearing(credential, "audio/mp4"), json("")).status,
              413);

    // Removed while the host runs: refused from the next request on.
    const CommandResult removed = user(data, {"remove", "alice"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(host.post("/chat/turn", bearing(credential), turnBody()).status, 401);
    EXPECT_EQ(host.post("/chat/transcribe", bearing(credential, "audio/mp4"), json("")).status,
              401);
    EXPECT_EQ(readText(ran), "ran\n");
    EXPECT_EQ(user(data, {"remove", "alice"}).status, 1);
    EXPECT_EQ(user(data, {"list"}).out, "");
    // The host's own token still runs turns beside the accounts.
    EXPECT_TRUE(finished(host.turn(turnBody())));
}

TEST(HostAccounts, TheUserCommandRefusesBadNamesAndCommandLinesChangingNothing) {
    zellori::testing::TemporaryDirectory directory;
    const auto data = directory.path() / "data";
    ASSERT_EQ(user(data, {"add", "alice"}).status, 0);
    struct Case {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"add", "x'; DROP TABLE accounts; --"}, 2},
        {{"add", std::string(65, 'a')}, 2},
        {{"add", ""}, 2},
        {{"add"}, 2},
        {{"add", "bob", "carol"}, 2},
        {{"rename", "alice"}, 2},
        {{"remove", "bob"}, 1},
        {{"owner-key", "alice", "owner.key"}, 2},
    };
    for (const Case& c : cases) {
        const CommandResult result = user(data, c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.arguments[0];
        EXPECT_NE(result.err, "") << c.arguments[0];
    }
    const std::string unchanged = "alice  created ";
    EXPECT_EQ(user(data, {"list"}).out.rfind(unchanged, 0), 0u);
}

}  // namespace
}  // namespace zellori::host
