// Remote access through the real zellori-host program: its options, the relay port it writes,
// who may list devices and take chat turns, and a prompt stop while requests are held.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "zellori_host/tests/remote_access_fixture.h"

namespace zellori::host {
namespace {

using nlohmann::json;
using testing::HostClient;
using testing::OwnerKey;
using testing::RawClient;
using testing::TestDevice;
using zellori::testing::readText;
using zellori::testing::writeExecutable;

const std::string token = "host-token-1";

class RemoteAccessProgram {
public:
    explicit RemoteAccessProgram(const OwnerKey& owner) {
        const auto root = directory_.path();
        std::ofstream(root / "token") << token << "\n";
        std::ofstream(root / "owner.key", std::ios::binary) << owner.publicKey();
        std::ofstream(root / "client.pub") << testing::clientKeyFileText;
        writeExecutable(root / "tools/claude", "#!/bin/sh\n");
        writeExecutable(root / "client/bin/run-claude.sh",
                        "#!/bin/bash\necho "
                        "'{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\","
                        "\"text\":\"hi\"}]}}'\n");
        std::vector<std::string> command{zellori::testing::builtProgram("zellori-host").string(),
                                         "--port-file",
                                         (root / "port").string(),
                                         "--relay-port-file",
                                         (root / "relay-port").string(),
                                         "--token-file",
                                         (root / "token").string(),
                                         "--owner-key",
                                         (root / "owner.key").string(),
                                         "--client-key",
                                         (root / "client.pub").string(),
                                         "--client-dir",
                                         (root / "client").string(),
                                         "--data-dir",
                                         (root / "data").string(),
                                         "--relay-hold-ms",
                                         "60000"};
        zellori::testing::ChildOptions options;
        options.environment["CLAUDE"] = (root / "tools/claude").string();
        options.environment["ZELLORI_DEMO"] = std::nullopt;
        host_.emplace(command, options);
        for (int i = 0; i < 400 && readText(root / "port").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        port_ = std::stoi(readText(root / "port"));
        relayPort_ = std::stoi(readText(root / "relay-port"));
    }

    HostClient client() const { return HostClient(port_); }
    int port() const { return port_; }
    int relayPort() const { return relayPort_; }
    zellori::testing::ChildProcess& process() { return *host_; }

    // The status of a chat turn taken with `bearer`, and its body.
    std::pair<int, std::string> turn(const std::string& bearer) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30, 0);
        auto result = client.Post("/chat/turn", {{"Authorization", "Bearer " + bearer}},
                                  json{{"engine", "claude"},
                                       {"threadId", "6b1f0e2a-93c4-4d7e-8a55-0123456789ab"},
                                       {"text", "hello"}}
                                      .dump(),
                                  "application/json");
        return result ? std::pair(result->status, result->body) : std::pair(0, std::string());
    }

private:
    zellori::testing::TemporaryDirectory directory_;
    std::optional<zellori::testing::ChildProcess> host_;
    int port_ = 0;
    int relayPort_ = 0;
};

// Enrolls, approves and, unless `activate` is false, activates `device`.
void grant(const HostClient& host, const OwnerKey& owner, const TestDevice& device, bool allowChat,
           bool activate = true) {
    json pending = host.post("/mac-access/enroll", device.enrollBody(), device.secret).body;
    ASSERT_EQ(host.decide(owner, device.id, "approve",
                          {{"allowChat", allowChat},
                           {"expectedVersion", 1},
                           {"matchingCode", pending["matchingCode"]}})
                  .status,
              200);
    if (!activate)
        return;
    ASSERT_EQ(host.post("/mac-access/devices/" + device.id + "/activate",
                        json{{"expectedVersion", 2}, {"hostKey", device.hostKey}}, device.secret)
                  .status,
              200);
}

TEST(HostRemoteAccess, TheOwnersListAndChatTakeTheHostsTokenOrAnActiveChatDevicesSecret) {
    OwnerKey owner;
    RemoteAccessProgram host(owner);
    HostClient client = host.client();
    TestDevice chatting, notChatting, notYetActive;
    grant(client, owner, chatting, true);
    grant(client, owner, notChatting, false);
    grant(client, owner, notYetActive, true, false);

    const std::string list = "/mac-access/owner/pending";
    EXPECT_EQ(client.get(list).status, 401);
    EXPECT_EQ(client.get(list, "wrong").status, 401);
    EXPECT_EQ(client.get(list, token).body["devices"].size(), 3u);
    EXPECT_EQ(client.get(list, chatting.secret).status, 200);
    EXPECT_EQ(client.get(list, notChatting.secret).status, 401);
    EXPECT_EQ(client.get(list, notYetActive.secret).status, 401);

    auto [status, body] = host.turn(chatting.secret);
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("\"type\":\"done\""), std::string::npos) << body;
    EXPECT_EQ(host.turn(notChatting.secret).first, 401);
    EXPECT_EQ(host.turn(notYetActive.secret).first, 401);

    ASSERT_EQ(client.decide(owner, chatting.id, "revoke", {{"expectedVersion", 3}}).status, 200);
    EXPECT_EQ(host.turn(chatting.secret).first, 401);
}

TEST(HostRemoteAccess, RelaysOnItsOwnPortAndStopsPromptlyWhileRequestsAreHeld) {
    OwnerKey owner;
    RemoteAccessProgram host(owner);
    EXPECT_NE(host.relayPort(), host.port());
    HostClient client = host.client();
    TestDevice device;
    grant(client, owner, device, false);

    RawClient ssh(host.relayPort());
    // A starting client is answered at once, possibly before the connection was taken.
    HostClient::Reply listed;
    for (int i = 0; i < 50 && (listed.status != 200 || listed.body["channels"].empty()); ++i)
        listed = client.get("/mac-access/devices/" + device.id + "/channels", device.secret);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body["channels"].size(), 1u);
    const std::string channel = listed.body["channels"][0];

    // Both are held for the minute the host was told, unless it lets go of them.
    auto held = std::async(std::launch::async, [&] {
        return client.get("/mac-access/devices/" + device.id + "/channels", device.secret);
    });
    auto heldRead = std::async(std::launch::async, [&] {
        return client.post("/mac-access/devices/" + device.id + "/channels/" + channel + "/read",
                           std::string("{}"), device.secret);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::kill(host.process().pid(), SIGTERM), 0);
    EXPECT_EQ(host.process().wait(std::chrono::milliseconds(20000)), 0);
    EXPECT_NE(held.get().status, 200);
    EXPECT_NE(heldRead.get().status, 200);
    EXPECT_TRUE(ssh.closedByHost());
}

// The routes of remote access refuse what a web page could send them, as the chat's do, and take
// the app's requests: JSON, and a channel's bytes as application/octet-stream.
TEST(HostRemoteAccess, TakesTheAppsRequestsAndRefusesWhatAWebPageSends) {
    OwnerKey owner;
    RemoteAccessProgram host(owner);
    HostClient client = host.client();
    TestDevice device;
    const std::string enroll = device.enrollBody().dump();
    const std::string status = "/mac-access/devices/" + device.id + "/status";
    struct Case {
        const char* attack;
        httplib::Headers headers;
        const char* contentType;
        int status;
    } cases[] = {
        {"a page's text/plain post", {}, "text/plain", 415},
        {"a page's form", {}, "application/x-www-form-urlencoded", 415},
        {"a page's origin", {{"Origin", "http://evil.example"}}, "application/json", 403},
        {"a page's own name", {{"Host", "evil.example"}}, "application/json", 403},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.post("/mac-access/enroll", enroll, device.secret, c.headers, c.contentType)
                      .status,
                  c.status)
            << c.attack;
        EXPECT_EQ(client.get(status, device.secret).status, 404) << c.attack << ": enrolled";
    }
    grant(client, owner, device, false);
    EXPECT_EQ(client.get(status, device.secret).status, 200);

    RawClient ssh(host.relayPort());
    HostClient::Reply listed;
    for (int i = 0; i < 50 && (listed.status != 200 || listed.body["channels"].empty()); ++i)
        listed = client.get("/mac-access/devices/" + device.id + "/channels", device.secret);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body["channels"].size(), 1u);
    const std::string write = "/mac-access/devices/" + device.id + "/channels/" +
                              listed.body["channels"][0].get<std::string>() + "/write";
    EXPECT_EQ(client.post(write, "text", device.secret, {}, "text/plain").status, 415);
    EXPECT_EQ(client.post(write, "bytes", device.secret, {}, "application/octet-stream").status,
              200);
    EXPECT_EQ(ssh.receive(5), "bytes");
}

}  // namespace
}  // namespace zellori::host
