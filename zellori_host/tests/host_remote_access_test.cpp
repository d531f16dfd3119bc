// Remote access through the real zellori-host program: its options, the relay port it writes,
// who may list devices and take chat turns, and a prompt stop while requests are held.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "zellori_host/tests/connection_burst.h"
#include "zellori_host/tests/remote_access_fixture.h"
#include "zellori_host/tests/remote_access_program.h"

namespace zellori::host {
namespace {

using nlohmann::json;
using testing::HostClient;
using testing::OwnerKey;
using testing::RawClient;
using testing::RemoteAccessProgram;
using testing::TestDevice;

// Enrolls, approves and, unless `activate` is false, activates `device`.
void grant(const HostClient& host, const OwnerKey& owner, const TestDevice& device, bool allowChat,
           bool activate = true) {
    // Enrolling returns the matching code that the owner's approval has to repeat, so the answer
    // is kept for the next step.
    json pending = host.post("/mac-access/enroll", device.enrollBody(), device.secret).body;
    // Each step names the device version it expects to change: 1 after enrolling, 2 after
    // approval, 3 after activation. A failed ASSERT returns from this helper only, and the calling
    // test carries on.
    ASSERT_EQ(host.decide(owner, device.id, "approve",
                          {{"allowChat", allowChat},
                           {"expectedVersion", 1},
                           {"matchingCode", pending["matchingCode"]}})
                  .status,
              200);
    // The device is then approved, at version 2, but not active.
    if (!activate)
        return;
    // The device activates itself with its own secret, where the approval above took the owner's
    // key.
    ASSERT_EQ(host.post("/mac-access/devices/" + device.id + "/activate",
                        json{{"expectedVersion", 2}, {"hostKey", device.hostKey}}, device.secret)
                  .status,
              200);
}

TEST(HostRemoteAccess, TheOwnersListAndChatTakeTheHostsTokenOrAnActiveChatDevicesSecret) {
    OwnerKey owner;
    RemoteAccessProgram host(owner);
    HostClient client = host.client();
    // The three devices differ in one respect each: `notChatting` is active without the chat
    // permission, and `notYetActive` has the permission but was never activated.
    TestDevice chatting, notChatting, notYetActive;
    grant(client, owner, chatting, true);
    grant(client, owner, notChatting, false);
    grant(client, owner, notYetActive, true, false);

    const std::string list = "/mac-access/owner/pending";
    EXPECT_EQ(client.get(list).status, 401);
    EXPECT_EQ(client.get(list, "wrong").status, 401);
    // The list holds all three devices, the two already active included, although its path says
    // "pending".
    EXPECT_EQ(client.get(list, testing::hostToken).body["devices"].size(), 3u);
    EXPECT_EQ(client.get(list, chatting.secret).status, 200);
    // Being active is not enough without the chat permission, and the next line shows the
    // permission is not enough without activation.
    EXPECT_EQ(client.get(list, notChatting.secret).status, 401);
    EXPECT_EQ(client.get(list, notYetActive.secret).status, 401);

    auto [status, body] = host.turn(chatting.secret);
    EXPECT_EQ(status, 200);
    // A turn's records are streamed after the status, so 200 alone does not show that it finished;
    // the "done" record does.
    EXPECT_NE(body.find("\"type\":\"done\""), std::string::npos) << body;
    EXPECT_EQ(host.turn(notChatting.secret).first, 401);
    EXPECT_EQ(host.turn(notYetActive.secret).first, 401);

    // Enrolling, approving and activating took the device to version 3, which the revocation must
    // name.
    ASSERT_EQ(client.decide(owner, chatting.id, "revoke", {{"expectedVersion", 3}}).status, 200);
    // The secret that ran a turn a moment ago is refused on the next request.
    EXPECT_EQ(host.turn(chatting.secret).first, 401);
}

TEST(HostRemoteAccess, RelaysOnItsOwnPortAndStopsPromptlyWhileRequestsAreHeld) {
    OwnerKey owner;
    RemoteAccessProgram host(owner);
    EXPECT_NE(host.relayPort(), host.port());
    HostClient client = host.client();
    TestDevice device;
    // Reaching the relay's channels takes an active device but not the chat permission.
    grant(client, owner, device, false);

    RawClient ssh(host.relayPort());
    // A starting client is answered at once, possibly before the connection was taken.
    HostClient::Reply listed;
    // Up to 50 tries, until the SSH connection shows up as a channel. The status is tested first,
    // so the body of an error answer is never searched for "channels".
    for (int i = 0; i < 50 && (listed.status != 200 || listed.body["channels"].empty()); ++i)
        listed = client.get("/mac-access/devices/" + device.id + "/channels", device.secret);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body["channels"].size(), 1u);
    const std::string channel = listed.body["channels"][0];

    // Both are held for the minute the host was told, unless it lets go of them.
    auto held = std::async(std::launch::async, [&] {
        return client.get("/mac-access/devices/" + device.id + "/channels", device.secret);
    });
    // `std::launch::async` starts the request now; a deferred one would run only at `get()`, after
    // the host has gone. The read has nothing to return, since `ssh` has sent no bytes.
    auto heldRead = std::async(std::launch::async, [&] {
        return client.post("/mac-access/devices/" + device.id + "/channels/" + channel + "/read",
                           std::string("{}"), device.secret);
    });
    // Gives both requests time to reach the host; a signal sent earlier could find nothing held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::kill(host.process().pid(), SIGTERM), 0);
    // The 20 seconds are well below the minute of the hold, so a host that waited for its held
    // requests to run out would fail here.
    EXPECT_EQ(host.process().wait(std::chrono::milliseconds(20000)), 0);
    // `get()` waits for the request's thread to end. A request cut short by the stop must not look
    // like an ordinary answer.
    EXPECT_NE(held.get().status, 200);
    EXPECT_NE(heldRead.get().status, 200);
    EXPECT_TRUE(ssh.closedByHost());
}

// SSH clients arriving at the same moment are all let in, none kept waiting for its handshake to
// be sent again.
TEST(HostRemoteAccess, TheRelayTakesABurstOfSSHClients) {
    OwnerKey owner;
    RemoteAccessProgram host(owner);
    HostClient client = host.client();
    TestDevice device;
    grant(client, owner, device, false);
    // The clients open raw connections to the relay's port without speaking SSH, which is enough
    // to test how it accepts them.
    testing::ConnectionBurst clients = testing::connectAtOnce(host.relayPort(), 200);
    EXPECT_EQ(clients.connected, 200u);
    // A client whose SYN was dropped still connects once the system sends it again, so the count
    // of connections alone would miss the delay.
    EXPECT_EQ(clients.resent, 0u) << "SSH clients whose handshake had to be sent again";
}

// The routes of remote access refuse what a web page could send them, as the chat's do, and take
// the app's requests: JSON, and a channel's bytes as application/octet-stream.
TEST(HostRemoteAccess, TakesTheAppsRequestsAndRefusesWhatAWebPageSends) {
    OwnerKey owner;
    RemoteAccessProgram host(owner);
    HostClient client = host.client();
    TestDevice device;
    // The body is made once, as text, so that each row can send the same valid enrollment under
    // another content type.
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
        // The device's secret and a valid body go with every row, so the refusal can come only
        // from the headers or the content type.
        EXPECT_EQ(client.post("/mac-access/enroll", enroll, device.secret, c.headers, c.contentType)
                      .status,
                  c.status)
            << c.attack;
        // 404 means that the host does not know the device, so the refused request enrolled
        // nothing. The same device can then enroll normally below.
        EXPECT_EQ(client.get(status, device.secret).status, 404) << c.attack << ": enrolled";
    }
    grant(client, owner, device, false);
    EXPECT_EQ(client.get(status, device.secret).status, 200);

    RawClient ssh(host.relayPort());
    HostClient::Reply listed;
    // Waits for the connection to be listed as a channel, whose name the write path needs.
    for (int i = 0; i < 50 && (listed.status != 200 || listed.body["channels"].empty()); ++i)
        listed = client.get("/mac-access/devices/" + device.id + "/channels", device.secret);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body["channels"].size(), 1u);
    const std::string write = "/mac-access/devices/" + device.id + "/channels/" +
                              listed.body["channels"][0].get<std::string>() + "/write";
    // The refused body differs from the accepted one so that a leak shows: had "text" reached the
    // client, the five bytes received below would start with it instead of being "bytes".
    EXPECT_EQ(client.post(write, "text", device.secret, {}, "text/plain").status, 415);
    EXPECT_EQ(client.post(write, "bytes", device.secret, {}, "application/octet-stream").status,
              200);
    EXPECT_EQ(ssh.receive(5), "bytes");
}

}  // namespace
}  // namespace zellori::host
