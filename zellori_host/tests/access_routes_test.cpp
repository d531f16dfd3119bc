// The remote-access endpoints over real loopback sockets: a device enrolling and using its grant,
// the owner deciding with signed requests, and SSH clients' bytes carried through relay channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "common/base64.h"
#include "common/hex.h"
#include "testing/loopback_server.h"
#include "testing/temporary_directory.h"
#include "zellori_host/remote_access/access_routes.h"
#include "zellori_host/tests/remote_access_fixture.h"

namespace zellori::host {
namespace {

using nlohmann::json;
using testing::HostClient;
using testing::OwnerKey;
using testing::RawClient;
using testing::TestDevice;

// The routes on a server of their own, the way the host installs them.
class RoutesHost {
public:
    // The two key files are written before the routes are built from settings that name them. The
    // streams are temporaries, so each file is closed and flushed by the end of its own statement.
    // `hold` is how long a request with nothing to report may be held, so a test picks a short one
    // to see a hold run out and a long one to show that something else ended it.
    explicit RoutesHost(const OwnerKey& owner, std::chrono::milliseconds hold,
                        bool withClientKey = true) {
        std::ofstream(directory_.path() / "owner.key", std::ios::binary) << owner.publicKey();
        std::ofstream(directory_.path() / "client.pub") << testing::clientKeyFileText;
        RemoteAccessSettings settings;
        settings.ownerKeyFile = (directory_.path() / "owner.key").string();
        // Without a client key the path stays unset, although the file itself exists. That gives a
        // host which takes enrollments but answers an approval with 503.
        if (withClientKey)
            settings.clientKeyFile = (directory_.path() / "client.pub").string();
        settings.holdTime = hold;
        // The callback accepts every request, so no refusal in these tests comes from it.
        routes_.emplace(settings, [](const httplib::Request&) { return true; });
        // A held poll or read keeps its worker thread until it is answered. The large pool leaves
        // threads free for the request that is meant to end the hold, such as a revocation sent
        // while two others wait.
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        routes_->install(server_);
        port_ = zellori::testing::serveInBackground(server_, serving_);
        // Port 0 lets the system pick a free port, which relayPort() then reports. The check is
        // EXPECT because a fatal gtest assertion cannot be used in a constructor.
        EXPECT_TRUE(routes_->listenRelay("127.0.0.1", 0));
    }
    // The thread must be joined before its std::thread is destroyed, or the program terminates. A
    // test may have called stop() already, so both stop calls have to bear being repeated.
    ~RoutesHost() {
        stop();
        serving_.join();
    }
    void stop() {
        // The routes stop first so that held handlers return. The server waits for its workers
        // when it shuts down, so a handler still held for a minute would keep the serving thread,
        // and the join in the destructor, waiting as long.
        routes_->stop();
        server_.stop();
    }

    HostClient client() const { return HostClient(port_); }
    int relayPort() const { return routes_->relayPort(); }

private:
    // Members are destroyed in reverse order: the server goes before the routes its handlers call,
    // and the directory with the key files goes last.
    zellori::testing::TemporaryDirectory directory_;
    std::optional<RemoteAccessRoutes> routes_;
    httplib::Server server_;
    int port_ = 0;
    std::thread serving_;
};

std::string devicePath(const TestDevice& device, const std::string& rest) {
    return "/mac-access/devices/" + device.id + "/" + rest;
}

// Enrolls `device` and has the owner approve it; the approved record.
json approved(const HostClient& host, const OwnerKey& owner, const TestDevice& device,
              bool allowChat = false) {
    // The owner's decision must repeat the version and matching code of the enrollment it decides
    // on, so both are taken from the enroll reply. The record returned is read afresh with the
    // device's secret, because its version has moved on, from 1 to 2.
    HostClient::Reply enrolled =
        host.post("/mac-access/enroll", device.enrollBody(), device.secret);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(enrolled.status, 200) << enrolled.body;
    HostClient::Reply decided = host.decide(owner, device.id, "approve",
                                            {{"allowChat", allowChat},
                                             {"expectedVersion", enrolled.body["version"]},
                                             {"matchingCode", enrolled.body["matchingCode"]}});
    EXPECT_EQ(decided.status, 200) << decided.body;
    return host.get(devicePath(device, "status"), device.secret).body;
}

// Takes a device from nothing to active in three steps: enroll leaves version 1, approve version 2
// and activate version 3. Tests that later revoke or disable the device therefore expect version
// 3. A failed ASSERT here leaves only this function, and the calling test runs on.
void activate(const HostClient& host, const OwnerKey& owner, const TestDevice& device) {
    json record = approved(host, owner, device);
    HostClient::Reply active = host.post(
        devicePath(device, "activate"),
        json{{"expectedVersion", record["version"]}, {"hostKey", device.hostKey}}, device.secret);
    ASSERT_EQ(active.status, 200) << active.body;
    ASSERT_EQ(active.body["status"], "active");
}

// Polls until the device's list has `count` channels (each poll answers at the latest after the
// hold time); the last list.
std::vector<std::string> pollFor(const HostClient& host, const TestDevice& device,
                                 std::size_t count) {
    std::vector<std::string> channels;
    // The number of polls is bounded, so a count that is never reached ends the loop instead of
    // hanging the test. The caller then gets a list of another size and has to check it. A refused
    // poll also ends the loop, with whatever the poll before it gave.
    for (int i = 0; i < 50; ++i) {
        HostClient::Reply reply = host.get(devicePath(device, "channels"), device.secret);
        if (reply.status != 200)
            break;
        channels = reply.body["channels"].get<std::vector<std::string>>();
        if (channels.size() == count)
            break;
    }
    return channels;
}

// A write sends its body as raw bytes, while read and close send a JSON object, empty by default.
// The content type follows from the action alone.
HostClient::Reply channelRequest(const HostClient& host, const TestDevice& device,
                                 const std::string& channel, const std::string& action,
                                 const std::string& body = "{}") {
    return host.post(devicePath(device, "channels/" + channel + "/" + action), body, device.secret,
                     {}, action == "write" ? "application/octet-stream" : "application/json");
}

// The bytes the device reads from a channel until `count` have come, the channel closed, or
// three reads in a row were held until the hold time passed without bytes.
std::string readBytes(const HostClient& host, const TestDevice& device, const std::string& channel,
                      std::size_t count, bool* closed = nullptr) {
    std::string bytes;
    // `empty` counts empty replies in a row and goes back to 0 when bytes come, so a slow stream
    // is not cut short. A single reply may carry more than is still wanted, so the result can be
    // longer than `count`; nothing is trimmed.
    for (int empty = 0; empty < 3 && bytes.size() < count;) {
        HostClient::Reply reply = channelRequest(host, device, channel, "read");
        if (reply.status != 200)
            break;
        const std::string data = reply.body["data"];
        EXPECT_TRUE(isCanonicalBase64(data));
        // Base64 turns n bytes into 4 characters for each group of 3, rounded up, and the added 4
        // covers the rounding. For n = 4 that is 8 characters against a bound of 16 / 3 + 4 = 9.
        EXPECT_LE(data.size(), 4 * RelayChannels::chunkLimit / 3 + 4);
        empty = data.empty() ? empty + 1 : 0;
        bytes += decodeBase64(data).value_or("");
        // Set only from a successful reply; after a refused first read it keeps the caller's
        // value, so callers start it at false.
        if (closed)
            *closed = reply.body["closed"];
        // Checked after the data is appended, because a reply may carry the last bytes and the
        // closed mark together.
        if (reply.body["closed"] == true)
            break;
    }
    return bytes;
}

TEST(RemoteAccessRoutes, ADeviceEnrollsAndReadsItsStatusWithItsSecret) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(20000));
    HostClient client = host.client();
    TestDevice device;

    HostClient::Reply enrolled =
        client.post("/mac-access/enroll", device.enrollBody(), device.secret);
    ASSERT_EQ(enrolled.status, 200);
    EXPECT_EQ(enrolled.body["status"], "pending");
    EXPECT_EQ(client.get(devicePath(device, "status"), device.secret).body, enrolled.body);

    // Every request is sent while the array is being filled, from top to bottom, and the loop
    // below only compares. The device stays pending throughout, which the last case relies on for
    // its 409.
    struct Case {
        const char* what;
        HostClient::Reply reply;
        int status;
    } cases[] = {
        {"enroll without bearer", client.post("/mac-access/enroll", device.enrollBody()), 401},
        {"enroll with a body that is not JSON",
         client.post("/mac-access/enroll", std::string("{"), device.secret), 400},
        {"status without bearer", client.get(devicePath(device, "status")), 401},
        {"status with the id as bearer", client.get(devicePath(device, "status"), device.id), 401},
        {"status of an unknown device",
         client.get(devicePath(TestDevice(), "status"), device.secret), 404},
        {"activate while pending",
         client.post(devicePath(device, "activate"),
                     json{{"expectedVersion", 1}, {"hostKey", device.hostKey}}, device.secret),
         409},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what;
        // Each refusal must also carry an error text, not just a status.
        EXPECT_FALSE(c.reply.error().empty()) << c.what;
    }
}

TEST(RemoteAccessRoutes, TheOwnerApprovesWithASignedRequestAndTheRelayClientsKey) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(20000));
    HostClient client = host.client();
    TestDevice device;
    json pending = client.post("/mac-access/enroll", device.enrollBody(), device.secret).body;
    json list = client.get("/mac-access/owner/pending").body;
    ASSERT_EQ(list["devices"].size(), 1u);
    EXPECT_EQ(list["devices"][0]["id"], device.id);
    EXPECT_EQ(list["devices"][0]["status"], "pending");

    const std::string path = "/mac-access/owner/" + device.id + "/approve";
    const std::string body =
        json{{"allowChat", true}, {"expectedVersion", 1}, {"matchingCode", pending["matchingCode"]}}
            .dump();
    // This body is signed properly by the owner below, so the matching code is the only thing
    // wrong with it.
    const std::string wrongCode =
        json{{"allowChat", true}, {"expectedVersion", 1}, {"matchingCode", "0000000000"}}.dump();
    OwnerKey stranger;
    // The signature is kept because its nonce is tried again below on another device. The approval
    // has to succeed first, or the nonce would not count as used.
    OwnerKey::Signature used = owner.sign(path, body);
    ASSERT_EQ(client.post(path, body, "", OwnerKey::headers(used)).status, 200);
    json approvedRecord = client.get(devicePath(device, "status"), device.secret).body;

    // A second device to try the refusals on, still pending.
    TestDevice other;
    json otherPending = client.post("/mac-access/enroll", other.enrollBody(), other.secret).body;
    const std::string otherPath = "/mac-access/owner/" + other.id + "/approve";
    const std::string otherBody = json{{"allowChat", true},
                                       {"expectedVersion", 1},
                                       {"matchingCode", otherPending["matchingCode"]}}
                                      .dump();
    // Six minutes back, 360000 ms. The case that uses it takes a fresh random nonce, so only the
    // age can cause the refusal.
    const std::int64_t old = testing::nowMilliseconds() - 6 * 60 * 1000;
    // Each case departs from an acceptable approval in one respect, so a 403 points at one check.
    // "Signed for another device" has the right body and key but the first device's path, which
    // shows that the path is part of what is signed.
    struct Case {
        const char* what;
        std::string body;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"wrong code", wrongCode, OwnerKey::headers(owner.sign(otherPath, wrongCode)), 403},
        {"a stranger's signature", otherBody,
         OwnerKey::headers(stranger.sign(otherPath, otherBody)), 403},
        {"signed for another device", otherBody, OwnerKey::headers(owner.sign(path, otherBody)),
         403},
        {"an old signature", otherBody,
         OwnerKey::headers(owner.sign(otherPath, otherBody, old, testing::randomHex(16))), 403},
        {"a used nonce", otherBody,
         OwnerKey::headers(
             owner.sign(otherPath, otherBody, testing::nowMilliseconds(), used.nonce)),
         403},
        {"no signature", otherBody, {}, 403},
    };
    for (const Case& c : cases) {
        HostClient::Reply reply = client.post(otherPath, c.body, "", c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_FALSE(reply.error().empty()) << c.what;
    }
    // The whole record is compared, so a refused attempt may change neither the status nor the
    // version.
    EXPECT_EQ(client.get(devicePath(other, "status"), other.secret).body, otherPending);

    EXPECT_EQ(approvedRecord["status"], "approved");
    // Enrollment gave version 1 and the approval raised it by one.
    EXPECT_EQ(approvedRecord["version"], 2);
    EXPECT_EQ(approvedRecord["allowChat"], true);
    std::string clientKey = testing::clientKeyFileText;
    // The device is given the key file's text only up to the trailing comment, which starts at "
    // relay@".
    EXPECT_EQ(approvedRecord["clientPublicKey"], clientKey.substr(0, clientKey.find(" relay@")));
}

TEST(RemoteAccessRoutes, WithoutAnOwnerKeyOrAClientKeyNothingIsApproved) {
    OwnerKey owner, notTheHosts;
    RoutesHost noClientKey(owner, std::chrono::milliseconds(20000), false);
    TestDevice device;
    json pending =
        noClientKey.client().post("/mac-access/enroll", device.enrollBody(), device.secret).body;
    json decision = {
        {"allowChat", false}, {"expectedVersion", 1}, {"matchingCode", pending["matchingCode"]}};
    // Signature, version and matching code are all right here, which leaves the absent client key
    // as the only ground for the 503.
    HostClient::Reply refused = noClientKey.client().decide(owner, device.id, "approve", decision);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.error(),
              "This host has no relay client key (--client-key), so it approves no device.");
    // The same host answers a stranger with 403, not 503, so the signature is judged before the
    // client key is looked for, and a stranger does not learn that the key is absent.
    EXPECT_EQ(noClientKey.client().decide(notTheHosts, device.id, "approve", decision).status, 403);
    EXPECT_EQ(noClientKey.client().get(devicePath(device, "status"), device.secret).body, pending);
}

TEST(RemoteAccessRoutes, ChannelsCarryAnSSHClientsBytesBothWaysUntilEitherSideCloses) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(500));
    HostClient client = host.client();
    TestDevice device;
    activate(client, owner, device);

    // Connecting to the relay port is what creates a channel, and that takes an active device;
    // without one the connection is closed at once.
    RawClient ssh(host.relayPort());
    std::vector<std::string> channels = pollFor(client, device, 1);
    ASSERT_EQ(channels.size(), 1u);
    const std::string channel = channels[0];
    EXPECT_TRUE(isHexLower(channel, 16)) << channel;

    ssh.send("SSH-2.0-client\r\n");
    // The banner is 14 characters plus CR and LF, 16 bytes, so the read stops as soon as it is
    // complete.
    EXPECT_EQ(readBytes(client, device, channel, 16), "SSH-2.0-client\r\n");
    ssh.send("more");
    EXPECT_EQ(readBytes(client, device, channel, 4), "more");  // nothing given twice

    // The length is passed because the text starts with a zero byte, where a plain C string would
    // end. It is 4 control and high bytes, 14 letters and signs, and CR LF: 20. Bytes like these
    // would also show up any treatment of the body as text.
    const std::string binary("\0\xff\r\nSSH-2.0-server\r\n", 20);
    HostClient::Reply written = channelRequest(client, device, channel, "write", binary);
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(written.body, json::object());
    EXPECT_EQ(ssh.receive(binary.size()), binary);

    ssh.send("bye");
    // Only the sending half is closed: the client can still receive, and so can notice below that
    // the host ends the connection.
    ssh.shutdownWrite();
    bool closed = false;
    // 100 bytes never come, so this read runs on until the closed mark arrives instead of stopping
    // at "bye".
    EXPECT_EQ(readBytes(client, device, channel, 100, &closed), "bye");
    EXPECT_TRUE(closed);

    // Once the client's last bytes are given the host ends the channel itself, as the device's
    // close would: the client's connection ends and the channel is gone for good.
    EXPECT_TRUE(ssh.closedByHost());
    EXPECT_EQ(pollFor(client, device, 0), std::vector<std::string>());
    // The closed mark was already delivered with the last read, so there is nothing left to report
    // and even a close finds no channel.
    EXPECT_EQ(channelRequest(client, device, channel, "close").status, 404);
    EXPECT_EQ(channelRequest(client, device, channel, "read").status, 404);
    EXPECT_EQ(channelRequest(client, device, channel, "write", "x").status, 404);
}

TEST(RemoteAccessRoutes, AClientThatClosesAfterItsLastBytesWereReadIsReportedClosedOnce) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(300));
    HostClient client = host.client();
    TestDevice device;
    activate(client, owner, device);

    RawClient ssh(host.relayPort());
    std::vector<std::string> channels = pollFor(client, device, 1);
    ASSERT_EQ(channels.size(), 1u);
    const std::string channel = channels[0];
    ssh.send("bye");
    // The count of 3 stops the reading as soon as "bye" is there. The client has not closed yet,
    // so the device holds all the bytes but has not been told of an end.
    EXPECT_EQ(readBytes(client, device, channel, 3), "bye");
    // The client's end comes when the device already has everything: the host ends the channel
    // (it is no longer listed), and the device's next read says so rather than not knowing it.
    ssh.shutdownWrite();
    EXPECT_TRUE(ssh.closedByHost());
    EXPECT_EQ(pollFor(client, device, 0), std::vector<std::string>());
    // The ended channel is remembered for one answer: this read gets 200 with the closed mark, and
    // the next one gets 404.
    HostClient::Reply last = channelRequest(client, device, channel, "read");
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.body, (json{{"data", ""}, {"closed", true}}));
    EXPECT_EQ(channelRequest(client, device, channel, "read").status, 404);
    EXPECT_EQ(channelRequest(client, device, channel, "close").status, 404);

    // The device may close it instead of reading: that succeeds once too.
    RawClient second(host.relayPort());
    channels = pollFor(client, device, 1);
    ASSERT_EQ(channels.size(), 1u);
    second.shutdownWrite();
    EXPECT_TRUE(second.closedByHost());
    // Waiting for the empty list makes sure the host has ended the channel before the device's
    // close arrives; otherwise this would be an ordinary close of a live channel.
    EXPECT_EQ(pollFor(client, device, 0), std::vector<std::string>());
    EXPECT_EQ(channelRequest(client, device, channels[0], "close").status, 200);
    EXPECT_EQ(channelRequest(client, device, channels[0], "read").status, 404);
}

TEST(RemoteAccessRoutes, AClosedChannelOrOneWhoseClientWentAwayIsNeverListedAgain) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(300));
    HostClient client = host.client();
    TestDevice device;
    activate(client, owner, device);

    // The device closes one channel; the other's client goes away with no device reading it.
    RawClient closedByDevice(host.relayPort());
    // Waiting for the first channel before the second client connects fixes the order of the list:
    // listed[0] belongs to closedByDevice and listed[1] to the client that leaves.
    ASSERT_EQ(pollFor(client, device, 1).size(), 1u);
    // Held by pointer so that the client can be destroyed in the middle of the test.
    auto leaving = std::make_unique<RawClient>(host.relayPort());
    const std::vector<std::string> listed = pollFor(client, device, 2);
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(channelRequest(client, device, listed[0], "close").status, 200);
    leaving.reset();

    // Polled again and again, as a relay client that keeps reconnecting would, neither returns:
    // a fresh SSH connection bridged to either would join a session midway.
    EXPECT_EQ(pollFor(client, device, 0), std::vector<std::string>());
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a restarting client
        EXPECT_EQ(client.get(devicePath(device, "channels"), device.secret).body["channels"],
                  json::array());
    }
    // A read of the one whose client left learns that it closed, once; the closed one is unknown.
    EXPECT_EQ(channelRequest(client, device, listed[1], "read").body,
              (json{{"data", ""}, {"closed", true}}));
    // Both are unknown by now, for different reasons: the device closed the first itself, and the
    // second has just used up its one closed answer.
    for (const std::string& channel : listed)
        EXPECT_EQ(channelRequest(client, device, channel, "read").status, 404);
    RawClient next(host.relayPort());
    const std::vector<std::string> now = pollFor(client, device, 1);
    ASSERT_EQ(now.size(), 1u);
    // A new connection gets a new channel name, so a name the device has seen end does not come
    // back for another client.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), now[0]), 0);
}

TEST(RemoteAccessRoutes, OnlyTheActiveDeviceReachesItsChannels) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(500));
    HostClient client = host.client();
    TestDevice active, pending;
    // This device is enrolled but never approved, so enrollment alone is shown to give no
    // channels, neither to it nor to the early connection below.
    client.post("/mac-access/enroll", pending.enrollBody(), pending.secret);

    // With no active device, a connection is turned away at once.
    RawClient early(host.relayPort());
    EXPECT_TRUE(early.closedByHost());

    activate(client, owner, active);
    RawClient ssh(host.relayPort());
    // at() throws on an empty list, which fails the test at this point rather than reading past
    // the end.
    const std::string channel = pollFor(client, active, 1).at(0);
    // The three answers differ by cause: a secret that does not fit the device in the path gives
    // 401, the right secret of a device that is not active gives 403, and an id that was never
    // enrolled gives 404.
    EXPECT_EQ(client.get(devicePath(active, "channels"), pending.secret).status, 401);
    EXPECT_EQ(client.get(devicePath(pending, "channels"), pending.secret).status, 403);
    EXPECT_EQ(client.get(devicePath(TestDevice(), "channels"), pending.secret).status, 404);
    // The channel is real but belongs to the active device. The answer is 403 rather than 404, so
    // the pending device cannot tell whether the channel exists.
    EXPECT_EQ(client
                  .post(devicePath(pending, "channels/" + channel + "/read"), std::string("{}"),
                        pending.secret)
                  .status,
              403);
    EXPECT_EQ(channelRequest(client, active, testing::randomHex(16), "read").status, 404);
}

TEST(RemoteAccessRoutes, ANinthConnectionWaitsUntilOneOfTheEightCloses) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(300));
    HostClient client = host.client();
    TestDevice device;
    activate(client, owner, device);

    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::string> listed;
    // Polling after every connection keeps both vectors in step: clients[i] is the far end of
    // listed[i], which the close of listed[0] below depends on.
    for (std::size_t i = 1; i <= 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(host.relayPort()));
        listed = pollFor(client, device, i);
        ASSERT_EQ(listed.size(), i);
    }
    clients.push_back(std::make_unique<RawClient>(host.relayPort()));
    // Sent while this client has no channel yet. The bytes have to wait with the connection and
    // are read at the end of the test.
    clients.back()->send("ninth");
    // Still the same eight, oldest first, once the hold time has passed.
    EXPECT_EQ(client.get(devicePath(device, "channels"), device.secret).body["channels"],
              json(listed));

    ASSERT_EQ(channelRequest(client, device, listed[0], "close").status, 200);
    EXPECT_TRUE(clients[0]->closedByHost());
    // The freed place goes to the waiting client one poll later: the device has had the answer
    // to its close by then, so it never counts nine channels.
    EXPECT_EQ(client.get(devicePath(device, "channels"), device.secret).body["channels"],
              json(std::vector(listed.begin() + 1, listed.end())));
    // The newcomer is added at the end, so the seven that stayed keep their places and next[7] is
    // the ninth client.
    std::vector<std::string> next = pollFor(client, device, 8);
    ASSERT_EQ(next.size(), 8u);
    EXPECT_EQ(std::vector(next.begin(), next.begin() + 7),
              std::vector(listed.begin() + 1, listed.end()));
    EXPECT_EQ(readBytes(client, device, next[7], 5), "ninth");
}

TEST(RemoteAccessRoutes, ARelayClientThatStartsAgainIsToldItsChannelsAtOnce) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(60000));
    HostClient client = host.client();
    TestDevice device;
    activate(client, owner, device);
    RawClient ssh(host.relayPort());
    const std::vector<std::string> listed = pollFor(client, device, 1);
    ASSERT_EQ(listed.size(), 1u);

    // A running client asks again at once and is held; one that comes back after a pause (as
    // after a failed cycle) has no bridge for the channel yet and must hear of it now.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Runs on another thread so that the wait can have a limit. An answer within 30 seconds cannot
    // come from the hold running out, as that takes 60.
    auto again = std::async(std::launch::async, [&] {
        return client.get(devicePath(device, "channels"), device.secret);
    });
    ASSERT_EQ(again.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(again.get().body["channels"], json(listed));
}

TEST(RemoteAccessRoutes, ARevocationEndsAHeldPollAndClosesTheDevicesChannels) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(60000));
    HostClient client = host.client();
    TestDevice device;
    activate(client, owner, device);
    RawClient ssh(host.relayPort());
    const std::string channel = pollFor(client, device, 1).at(0);

    // The list has not changed since it was given, so this poll is held.
    auto held = std::async(std::launch::async, [&] {
        return client.get(devicePath(device, "channels"), device.secret);
    });
    // A read is held as well, since the client has sent nothing. The revocation has to wake both
    // kinds of waiting request.
    auto heldRead = std::async(std::launch::async,
                               [&] { return channelRequest(client, device, channel, "read"); });
    // Gives both requests time to reach the host and be held; one that arrived after the
    // revocation would be refused without having waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Version 3 is that of the active record: enrolled 1, approved 2, activated 3.
    HostClient::Reply revoked = client.decide(owner, device.id, "revoke", {{"expectedVersion", 3}});
    ASSERT_EQ(revoked.status, 200) << revoked.body;

    EXPECT_EQ(held.get().status, 403);
    EXPECT_EQ(heldRead.get().status, 403);
    EXPECT_TRUE(ssh.closedByHost());
    // A revoked device is refused its channels but can still read its status with its secret, and
    // so learn why.
    EXPECT_EQ(client.get(devicePath(device, "status"), device.secret).body["status"], "revoked");
    RawClient late(host.relayPort());
    EXPECT_TRUE(late.closedByHost());
}

TEST(RemoteAccessRoutes, DisablingEndsTheDevicesChannelsToo) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(500));
    HostClient client = host.client();
    TestDevice device;
    activate(client, owner, device);
    RawClient ssh(host.relayPort());
    ASSERT_EQ(pollFor(client, device, 1).size(), 1u);
    // The device does this itself with its secret, with no signature from the owner. As for a
    // revocation, the version expected is 3.
    ASSERT_EQ(
        client.post(devicePath(device, "disable"), json{{"expectedVersion", 3}}, device.secret)
            .status,
        200);
    EXPECT_TRUE(ssh.closedByHost());
    EXPECT_EQ(client.get(devicePath(device, "channels"), device.secret).status, 403);
}

TEST(RemoteAccessRoutes, AClientSendingMoreThanTheHostBuffersGetsEveryByteThroughInOrder) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(2000));
    HostClient client = host.client();
    TestDevice device;
    activate(client, owner, device);
    RawClient ssh(host.relayPort());
    const std::string channel = pollFor(client, device, 1).at(0);

    // More than three times what the host buffers, so the buffer has to fill and drain repeatedly,
    // and the odd remainder keeps the total off a multiple of the limit.
    std::string sent(3 * RelayChannels::bufferLimit + 12345, '\0');
    // The pattern makes lost, repeated or swapped pieces visible: bytes 0, 1 and 2 are 0, 7919 >>
    // 8 = 30 and 15838 >> 8 = 61.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = char((i * 7919) >> 8);
    // Sending needs its own thread: once the host's buffer and the sockets are full, send blocks
    // until the device reads, and the reading is done below on this thread.
    std::thread sending([&] {
        try {
            ssh.send(sent);
        } catch (const std::exception&) {
            // Cut off below when the bytes stopped moving.
        }
        ssh.shutdownWrite();
    });
    bool closed = false;
    // No count is ever reached with SIZE_MAX, so reading ends at the closed mark or after three
    // empty reads in a row.
    const std::string received = readBytes(client, device, channel, SIZE_MAX, &closed);
    // If reading gave up early, the sender may still be blocked; this cuts it off so that the join
    // can return.
    ssh.shutdownWrite();
    sending.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(received.size(), sent.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both long binary strings.
    EXPECT_TRUE(received == sent);
}

TEST(RemoteAccessRoutes, StoppingAnswersHeldRequestsAtOnce) {
    OwnerKey owner;
    RoutesHost host(owner, std::chrono::milliseconds(60000));
    HostClient client = host.client();
    TestDevice device;
    activate(client, owner, device);
    RawClient ssh(host.relayPort());
    const std::string channel = pollFor(client, device, 1).at(0);

    auto held = std::async(std::launch::async, [&] {
        return client.get(devicePath(device, "channels"), device.secret);
    });
    auto heldRead = std::async(std::launch::async,
                               [&] { return channelRequest(client, device, channel, "read"); });
    // Lets both requests reach the host and be held before it stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host.stop();
    // Answered (or cut off by the stopping server) instead of held for the minute.
    EXPECT_NE(held.get().status, 200);
    EXPECT_NE(heldRead.get().status, 200);
    // Stopping also ends the SSH client's connection, although neither the client nor the device
    // closed it.
    EXPECT_TRUE(ssh.closedByHost());
}

}  // namespace
}  // namespace zellori::host
