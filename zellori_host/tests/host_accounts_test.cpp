// Accounts as their owner meets them: `zellori-host user …` on a host's data folder, the
// credential it prints once running turns on the real host there until the account is removed,
// and each account's owner deciding on its own devices alone, with its own key.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include "common/sha256.h"
#include "zellori_host/remote_access/access_devices.h"
#include "zellori_host/tests/remote_access_fixture.h"
#include "zellori_host/tests/remote_access_program.h"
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

// Writes `bytes` to `path`, as the owner's computer keeps its public key; the path.
std::string written(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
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
    const std::string key = written(directory.path() / "key", std::string(32, 'k'));
    const std::string shortKey = written(directory.path() / "short", std::string(31, 'k'));
    const std::string longKey = written(directory.path() / "long", std::string(33, 'k'));
    const std::string missing = (directory.path() / "missing").string();
    const std::string before = user(data, {"list"}).out;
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
        {{"owner-key", "alice", missing}, 1},
        {{"owner-key", "alice", shortKey}, 1},
        {{"owner-key", "alice", longKey}, 1},
        {{"owner-key", "bob", key}, 1},
        {{"owner-key", "alice"}, 2},
        {{"add", "bob", "--owner-key", longKey}, 1},
        {{"add", "bob", "--owner-key"}, 2},
        {{"list", "--owner-key", key}, 2},
        {{"remove", "alice", "--owner-key", key}, 2},
    };
    for (const Case& c : cases) {
        const CommandResult result = user(data, c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.arguments[0];
        EXPECT_NE(result.err, "") << c.arguments[0];
    }
    EXPECT_EQ(user(data, {"list"}).out, before);
}

TEST(HostAccounts, AnOwnerKeyIsRegisteredWhenAddingOrLaterAndListedByItsFingerprint) {
    zellori::testing::TemporaryDirectory directory;
    const auto data = directory.path() / "data";
    const testing::OwnerKey alices, bobs;
    const std::string alicesFile = written(directory.path() / "alice.key", alices.publicKey());
    ASSERT_EQ(user(data, {"add", "alice", "--owner-key", alicesFile}).status, 0);
    ASSERT_EQ(user(data, {"add", "bob"}).status, 0);
    const std::string date = "created \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
    auto fingerprint = [](const testing::OwnerKey& key) {
        // Base64 has '+' and '/', which a regular expression reads as its own.
        return std::regex_replace(keyFingerprint(key.publicKey()), std::regex("[+/]"), "\\$&");
    };
    std::string listed = user(data, {"list"}).out;
    EXPECT_TRUE(
        std::regex_match(listed, std::regex("alice  " + date + "  owner key " +
                                            fingerprint(alices) + "\n" + "bob  " + date + "\n")))
        << listed;

    const CommandResult registered =
        user(data, {"owner-key", "bob", written(directory.path() / "bob.key", bobs.publicKey())});
    EXPECT_EQ(registered.status, 0) << registered.err;
    EXPECT_NE(registered.err.find(keyFingerprint(bobs.publicKey())), std::string::npos)
        << registered.err;
    listed = user(data, {"list"}).out;
    EXPECT_TRUE(std::regex_match(
        listed, std::regex("alice  " + date + "  owner key " + fingerprint(alices) + "\n" +
                           "bob  " + date + "  owner key " + fingerprint(bobs) + "\n")))
        << listed;
}

// Account owners on one host: each lists the devices waiting and its own, decides on its own
// with its own key and credential, and no other owner, the host's own included, sees or decides
// on them; a restart keeps who owns what, and removing an account ends its devices.
TEST(HostAccounts, EachAccountsOwnerDecidesOnItsOwnDevicesAlone) {
    using testing::HostClient;
    using testing::OwnerKey;
    using testing::TestDevice;
    zellori::testing::TemporaryDirectory directory;
    const auto root = directory.path();
    const OwnerKey hostsOwner, alicesOwner, bobsOwner, carolsOwner;
    std::optional<testing::RemoteAccessProgram> host(std::in_place, hostsOwner, root);
    auto added = [&](const std::string& name, const OwnerKey* owner) {
        std::vector<std::string> arguments{"add", name};
        if (owner) {
            arguments.push_back("--owner-key");
            arguments.push_back(written(root / (name + ".key"), owner->publicKey()));
        }
        const CommandResult result = user(root / "data", arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out.substr(0, 64);
    };
    const std::string alice = added("alice", &alicesOwner), bob = added("bob", &bobsOwner),
                      carol = added("carol", nullptr);
    HostClient client = host->client();
    const std::string list = "/mac-access/owner/pending";
    auto listed = [&](const std::string& bearer) {
        const HostClient::Reply reply = client.get(list, bearer);
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::vector<std::string> ids;
        for (const nlohmann::json& device : reply.body["devices"])
            ids.push_back(device["id"]);
        return ids;
    };
    using Ids = std::vector<std::string>;

    TestDevice alices, hosts;
    const json alicesPending =
        client.post("/mac-access/enroll", alices.enrollBody(), alices.secret).body;
    const json hostsPending =
        client.post("/mac-access/enroll", hosts.enrollBody(), hosts.secret).body;
    // Waiting, a device is every owner's to see, and none approves it without its code.
    EXPECT_EQ(listed(bob), (Ids{alices.id, hosts.id}));
    const HostClient::Reply guessed = client.decide(
        bobsOwner, alices.id, "approve",
        {{"allowChat", true}, {"expectedVersion", 1}, {"matchingCode", "0000000000"}}, bob);
    EXPECT_EQ(guessed.status, 403);
    EXPECT_EQ(guessed.error(), "The matching code is not the one shown on the device.");

    ASSERT_EQ(client
                  .decide(alicesOwner, alices.id, "approve",
                          {{"allowChat", true},
                           {"expectedVersion", 1},
                           {"matchingCode", alicesPending["matchingCode"]}},
                          alice)
                  .status,
              200);
    ASSERT_EQ(client
                  .post("/mac-access/devices/" + alices.id + "/activate",
                        json{{"expectedVersion", 2}, {"hostKey", alices.hostKey}}, alices.secret)
                  .status,
              200);
    ASSERT_EQ(client
                  .decide(hostsOwner, hosts.id, "approve",
                          {{"allowChat", false},
                           {"expectedVersion", 1},
                           {"matchingCode", hostsPending["matchingCode"]}})
                  .status,
              200);

    auto ownersSeeTheirOwn = [&] {
        EXPECT_EQ(listed(alice), Ids{alices.id});
        // Her device, allowed to chat, reads her list as the host's own devices read the host's.
        EXPECT_EQ(listed(alices.secret), Ids{alices.id});
        EXPECT_EQ(listed(bob), Ids{});
        EXPECT_EQ(listed(testing::hostToken), Ids{hosts.id});
    };
    ownersSeeTheirOwn();

    const std::string other =
        "This device belongs to another owner: only the owner who approved it decides on it.";
    const std::string unsigned_ = "The owner signature does not verify.";
    struct Attempt {
        const char* who;
        const OwnerKey& key;
        std::string bearer, device, action, refusal;
    };
    const Attempt attempts[] = {
        {"bob's owner revokes hers", bobsOwner, bob, alices.id, "revoke", other},
        {"bob's owner approves hers", bobsOwner, bob, alices.id, "approve", other},
        {"the host's owner revokes hers", hostsOwner, "", alices.id, "revoke", other},
        {"bob's key as the host's owner", bobsOwner, "", alices.id, "revoke", unsigned_},
        {"her key with bob's credential", alicesOwner, bob, alices.id, "revoke", unsigned_},
        {"her key without her credential", alicesOwner, "", alices.id, "revoke", unsigned_},
        {"carol, who has no owner key", carolsOwner, carol, alices.id, "revoke",
         "The account carol has no owner key; register one with: zellori-host user owner-key "
         "carol FILE"},
        {"her owner revokes the host's owner's", alicesOwner, alice, hosts.id, "revoke", other},
    };
    auto attack = [&] {
        for (const Attempt& a : attempts) {
            const json body = a.action == "revoke"
                                  ? json{{"expectedVersion", 3}}
                                  : json{{"allowChat", true},
                                         {"expectedVersion", 3},
                                         {"matchingCode", alicesPending["matchingCode"]}};
            const HostClient::Reply reply =
                client.decide(a.key, a.device, a.action, body, a.bearer);
            EXPECT_EQ(reply.status, 403) << a.who;
            EXPECT_EQ(reply.error(), a.refusal) << a.who;
        }
        const json record =
            client.get("/mac-access/devices/" + alices.id + "/status", alices.secret).body;
        EXPECT_EQ(record["status"], "active");
        EXPECT_EQ(record["version"], 3);
    };
    attack();

    // Still hers and working: an SSH client reaches her computer through the relay.
    auto relayed = [&](testing::RawClient& ssh) {
        HostClient::Reply channels;
        for (int i = 0; i < 50 && (channels.status != 200 || channels.body["channels"].empty());
             ++i)
            channels = client.get("/mac-access/devices/" + alices.id + "/channels", alices.secret);
        ASSERT_EQ(channels.status, 200);
        ASSERT_EQ(channels.body["channels"].size(), 1u);
        const std::string write = "/mac-access/devices/" + alices.id + "/channels/" +
                                  channels.body["channels"][0].get<std::string>() + "/write";
        EXPECT_EQ(client.post(write, "bytes", alices.secret, {}, "application/octet-stream").status,
                  200);
        EXPECT_EQ(ssh.receive(5), "bytes");
    };
    {
        testing::RawClient ssh(host->relayPort());
        relayed(ssh);
    }

    // Started again on the same folder: the owners, their keys and their devices are kept.
    ASSERT_EQ(::kill(host->process().pid(), SIGKILL), 0);
    EXPECT_EQ(host->process().wait(std::chrono::seconds(60)), 128 + SIGKILL);
    host.reset();
    host.emplace(hostsOwner, root);
    client = host->client();
    ownersSeeTheirOwn();
    attack();
    testing::RawClient ssh(host->relayPort());
    relayed(ssh);
    EXPECT_EQ(host->turn(alices.secret).first, 200);

    // Her account removed while the host runs: her device's grant ends, its SSH connections
    // with it, and nobody's list shows it.
    ASSERT_EQ(user(root / "data", {"remove", "alice"}).status, 0);
    EXPECT_EQ(host->turn(alices.secret).first, 401);
    EXPECT_EQ(client.get("/mac-access/devices/" + alices.id + "/channels", alices.secret).status,
              403);
    EXPECT_TRUE(ssh.closedByHost());
    EXPECT_EQ(
        client.get("/mac-access/devices/" + alices.id + "/status", alices.secret).body["status"],
        "revoked");
    EXPECT_EQ(client.get(list, alice).status, 401);
    EXPECT_EQ(listed(bob), Ids{});
    EXPECT_EQ(listed(testing::hostToken), Ids{hosts.id});
}

}  // namespace
}  // namespace zellori::host
