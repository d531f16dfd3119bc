// The life of a device's grant: enrollment, the owner's approval, activation and its end, with
// versions guarding every change and a clock of the test's own for the approval window; the
// devices read back from their store, and no change answered as made that the store refused.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "testing/temporary_directory.h"
#include "zellori_host/remote_access/access_devices.h"
#include "zellori_host/remote_access/memory_access_store.h"
#include "zellori_host/remote_access/sqlite_access_store.h"
#include "zellori_host/tests/remote_access_fixture.h"

namespace zellori::host {
namespace {

using nlohmann::json;
using testing::TestDevice;

// 600,000 milliseconds are ten minutes; the expiry tests step the clock to one millisecond before
// this and then onto it.
constexpr std::chrono::milliseconds window{600000};
// The key the owner approves with. It is built from another number than the host key of the
// mismatch cases, which use 8.
const std::string clientKey = testing::hostKeyLine(9);

class Devices : public ::testing::Test {
protected:
    // Time stands still unless a test moves it, so a slow run cannot expire a device. It is
    // declared before devices, whose clock reads it through this at each call.
    std::chrono::system_clock::time_point now{std::chrono::hours(1)};
    RemoteAccessDevices devices{window, nullptr, [this] { return now; }};

    // Expects instead of asserting because gtest's ASSERT macros need a function that returns
    // void. Enrolling a device again is allowed and returns its present record.
    json enrolled(const TestDevice& device) {
        HostReply reply = devices.enroll(device.secret, device.enrollBody());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.body;
    }
    json status(const TestDevice& device) { return devices.status(device.id, device.secret).body; }
    // Takes the version and the code from the device's present status, so a test need not track
    // them. Once the device is no longer pending its record has no code, and null is sent in its
    // place.
    HostReply approve(const TestDevice& device, bool allowChat = false) {
        json current = status(device);
        return devices.approve(device.id,
                               {{"allowChat", allowChat},
                                {"expectedVersion", current["version"]},
                                {"matchingCode", current["matchingCode"]}},
                               clientKey);
    }
    // Sends the current version and the right host key, so when this is refused the reason is the
    // device's state.
    HostReply activate(const TestDevice& device) {
        return devices.activate(
            device.id, device.secret,
            {{"expectedVersion", status(device)["version"]}, {"hostKey", device.hostKey}});
    }
    // Enrolling gives version 1, approval 2 and activation 3, hence the 3 that tests expect of an
    // active device. A failed ASSERT leaves this helper but not the test that called it.
    void makeActive(const TestDevice& device, bool allowChat) {
        enrolled(device);
        ASSERT_EQ(approve(device, allowChat).status, 200);
        ASSERT_EQ(activate(device).status, 200);
    }
};

// Whole records are compared, so an extra field would fail the test as well. Enrolling again with
// the same identity is a repeat, not a change: the version stays 1 and the code stays the same.
TEST_F(Devices, EnrollsAsPendingWithAMatchingCodeAndGivesTheSameRecordToTheSameIdentity) {
    TestDevice device;
    json record = enrolled(device);
    ASSERT_TRUE(record["matchingCode"].is_string());
    const std::string code = record["matchingCode"];
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{10}"))) << code;
    EXPECT_EQ(record, (json{{"allowChat", false},
                            {"hostKey", device.hostKey},
                            {"id", device.id},
                            {"matchingCode", code},
                            {"status", "pending"},
                            {"version", 1}}));
    EXPECT_EQ(enrolled(device), record);
    EXPECT_EQ(status(device), record);
    EXPECT_NE(enrolled(TestDevice())["matchingCode"], code);
}

TEST_F(Devices, RefusesEnrollmentsItCannotTrust) {
    TestDevice device;
    enrolled(device);
    const json before = status(device);
    TestDevice other;
    // Starts from a valid body and changes one field, so a case can be refused for that field
    // alone.
    auto with = [&](const char* key, json value) {
        json body = other.enrollBody();
        body[key] = std::move(value);
        return body;
    };
    std::string accented;
    // Gives 100 characters in 200 bytes. The name of 101 characters below is refused, so this one
    // passes only if the limit of 100 counts characters.
    for (int i = 0; i < 100; ++i)
        accented += "\xC3\xA9";  // "é": two bytes, one character
    struct Case {
        const char* what;
        std::string bearer;
        json body;
        int status;
    } cases[] = {
        {"bearer is not the secret", device.secret, other.enrollBody(), 401},
        {"no bearer", "", other.enrollBody(), 401},
        {"upper-case id", other.secret, with("id", "ABCDEF0123456789ABCDEF0123456789"), 400},
        {"short id", other.secret, with("id", "abcdef"), 400},
        {"key with a comment", other.secret, with("hostKey", other.hostKey + " me@host"), 400},
        {"not a key", other.secret, with("hostKey", "ssh-rsa AAAA"), 400},
        {"name of 101 characters", other.secret, with("name", std::string(101, 'n')), 400},
        {"user of 65 characters", other.secret, with("user", std::string(65, 'u')), 400},
        {"user not text", other.secret, with("user", 5), 400},
        {"same id, another secret", device.secret.substr(1) + "0",
         [&] {
             // Dropping the first character and adding a zero gives another secret of the same
             // length. Bearer and body agree on it, so the 401 for a mismatched bearer does not
             // apply and the answer is about the id, which is taken.
             json body = device.enrollBody();
             body["secret"] = device.secret.substr(1) + "0";
             return body;
         }(),
         403},
        {"same identity, another host key", device.secret,
         [&] {
             json body = device.enrollBody();
             // The secret is right here, so this is the known device asking for a different host
             // key: a conflict (409), not a lack of permission (403).
             body["hostKey"] = testing::hostKeyLine(8);
             return body;
         }(),
         409},
    };
    for (const Case& c : cases) {
        HostReply reply = devices.enroll(c.bearer, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_TRUE(reply.body["error"].is_string()) << c.what;
    }
    // The refused cases changed nothing: the enrolled device keeps its record, and the other
    // identity, used in most of them, is still unknown.
    EXPECT_EQ(status(device), before);
    EXPECT_EQ(devices.status(other.id, other.secret).status, 404);
    // Lengths count characters, not bytes.
    EXPECT_EQ(devices.enroll(other.secret, with("name", accented)).status, 200);
}

// Follows one device through versions 1 to 4 and tries at each stage a request that the stage must
// refuse.
TEST_F(Devices, GoesFromPendingThroughApprovedToActiveAndEndsRevoked) {
    TestDevice device;
    enrolled(device);
    // The refusal leaves the version at 1: a request that is turned down does not count as a
    // change.
    EXPECT_EQ(activate(device).status, 409);  // not approved yet
    EXPECT_EQ(status(device)["version"], 1);

    HostReply approved = approve(device, true);
    ASSERT_EQ(approved.status, 200) << approved.body;
    json record = status(device);
    // Approval takes the matching code out of the record and puts the client key in, and the
    // version goes from 1 to 2.
    EXPECT_EQ(record, (json{{"allowChat", true},
                            {"clientPublicKey", clientKey},
                            {"hostKey", device.hostKey},
                            {"id", device.id},
                            {"status", "approved"},
                            {"version", 2}}));

    // The version is the current one, so it is the foreign host key that is refused. The device
    // stays approved, and the next call activates it.
    EXPECT_EQ(devices
                  .activate(device.id, device.secret,
                            {{"expectedVersion", 2}, {"hostKey", testing::hostKeyLine(8)}})
                  .status,
              409);
    HostReply active = activate(device);
    ASSERT_EQ(active.status, 200) << active.body;
    EXPECT_EQ(active.body["status"], "active");
    EXPECT_EQ(active.body["version"], 3);
    EXPECT_EQ(active.body["clientPublicKey"], clientKey);
    // The helper sends version 3, which is current, so the refusal comes from the device being
    // active already.
    EXPECT_EQ(activate(device).status, 409);  // only once

    HostReply disabled = devices.disable(device.id, device.secret, {{"expectedVersion", 3}});
    ASSERT_EQ(disabled.status, 200);
    EXPECT_EQ(disabled.body["status"], "revoked");
    EXPECT_EQ(disabled.body["version"], 4);
    // Once the grant has ended the record no longer carries the owner's client key.
    EXPECT_FALSE(disabled.body.contains("clientPublicKey"));
    EXPECT_EQ(activate(device).status, 409);
}

// A positive whole number that is not the current version is a conflict (409); anything else is a
// malformed request (400). The device is at version 1 throughout, so 2 gets 409 while 0, -1, "1",
// true and 1.5 get 400.
TEST_F(Devices, EveryChangeNeedsTheCurrentVersion) {
    TestDevice device;
    enrolled(device);
    const std::string code = status(device)["matchingCode"];
    struct Case {
        const char* what;
        json version;
        int status;
    } cases[] = {
        {"stale", 2, 409},  {"zero", 0, 400},       {"negative", -1, 400},
        {"text", "1", 400}, {"boolean", true, 400}, {"fraction", 1.5, 400},
    };
    // Each value goes through three kinds of change. The matching code and the secret are right,
    // so the version is all that can be refused.
    for (const Case& c : cases) {
        EXPECT_EQ(
            devices
                .approve(
                    device.id,
                    {{"allowChat", false}, {"expectedVersion", c.version}, {"matchingCode", code}},
                    clientKey)
                .status,
            c.status)
            << c.what;
        EXPECT_EQ(devices.revoke(device.id, {{"expectedVersion", c.version}}).status, c.status)
            << c.what;
        EXPECT_EQ(
            devices.disable(device.id, device.secret, {{"expectedVersion", c.version}}).status,
            c.status)
            << c.what;
    }
    // A missing version is malformed too, not a wish to skip the check.
    EXPECT_EQ(devices.disable(device.id, device.secret, json::object()).status, 400);
    EXPECT_EQ(status(device)["status"], "pending");
    EXPECT_EQ(status(device)["version"], 1);
}

TEST_F(Devices, ApprovalNeedsTheMatchingCode) {
    TestDevice device;
    const std::string code = enrolled(device)["matchingCode"];
    // The code is compared exactly, so its lower-case form is a wrong one.
    std::string lower = code;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& wrong : {lower, code.substr(0, 9), code + "0", std::string()}) {
        // A code of digits alone has no letter to lower, so it would equal the right one and be
        // approved. If the sixteen digits are equally likely, that happens to about one code in
        // 110 (0.625 to the tenth power).
        if (wrong == code)
            continue;
        HostReply reply = devices.approve(
            device.id, {{"allowChat", true}, {"expectedVersion", 1}, {"matchingCode", wrong}},
            clientKey);
        EXPECT_EQ(reply.status, 403) << wrong;
    }
    // Even with the right code and version, the owner has to say whether the device may chat;
    // leaving it out does not count as no.
    EXPECT_EQ(
        devices.approve(device.id, {{"expectedVersion", 1}, {"matchingCode", code}}, clientKey)
            .status,
        400);
    EXPECT_EQ(status(device)["status"], "pending");
    EXPECT_EQ(status(device)["version"], 1);
    // An unknown device answers 404 although the body is empty as well: the id is looked at before
    // the fields.
    EXPECT_EQ(devices.approve(testing::randomHex(16), {}, clientKey).status, 404);
}

// Expiry shows at the next request after the clock has moved; the test runs nothing in between to
// bring it about.
TEST_F(Devices, APendingDeviceExpiresWhenTheWindowHasPassed) {
    TestDevice device;
    enrolled(device);
    // 599,999 milliseconds after enrollment the device still waits. The code is kept now because
    // the expired record no longer shows it, and the approval below must fail for the status, not
    // for a wrong code.
    now += window - std::chrono::milliseconds(1);
    EXPECT_EQ(status(device)["status"], "pending");
    const std::string code = status(device)["matchingCode"];

    // At exactly 600,000 milliseconds the window is over. Expiring is a change like the others and
    // raises the version from 1 to 2.
    now += std::chrono::milliseconds(1);
    json expired = status(device);
    EXPECT_EQ(expired["status"], "expired");
    EXPECT_EQ(expired["version"], 2);
    EXPECT_FALSE(expired.contains("matchingCode"));
    // Enrolling again with the same identity returns the expired record and opens no new window.
    EXPECT_EQ(enrolled(device), expired);
    EXPECT_EQ(devices.ownerList()["devices"], json::array());
    EXPECT_EQ(devices
                  .approve(device.id,
                           {{"allowChat", false}, {"expectedVersion", 2}, {"matchingCode", code}},
                           clientKey)
                  .status,
              409);
    // The version is right, but a grant that has ended cannot be ended again.
    EXPECT_EQ(devices.revoke(device.id, {{"expectedVersion", 2}}).status, 409);

    // An approved device has left the window behind.
    TestDevice approved;
    enrolled(approved);
    ASSERT_EQ(approve(approved).status, 200);
    now += window * 2;
    EXPECT_EQ(status(approved)["status"], "approved");
}

TEST_F(Devices, TheOwnersListHoldsDevicesWaitingOrInUseOldestFirst) {
    TestDevice first, second, third;
    // Cuts the comment off the key file's text, because an enrollment refuses a key that has one.
    // What remains is a key whose fingerprint the fixture knows, so the list can be checked
    // against a fixed value.
    first.hostKey = testing::clientKeyFileText;
    first.hostKey.resize(first.hostKey.find(" relay@"));
    enrolled(first);
    enrolled(second);
    enrolled(third);
    ASSERT_EQ(approve(second).status, 200);
    // A revoked device leaves the list, so two of the three remain.
    ASSERT_EQ(devices.revoke(third.id, {{"expectedVersion", 1}}).status, 200);

    json list = devices.ownerList();
    ASSERT_EQ(list["devices"].size(), 2u) << list;
    // The entry has no matching code: the owner's list does not give it away, so it has to come
    // from the device.
    EXPECT_EQ(list["devices"][0],
              (json{{"hostKeyFingerprint", std::string(testing::clientKeyFingerprint)},
                    {"id", first.id},
                    {"name", "Studio"},
                    {"status", "pending"},
                    {"user", "ada"},
                    {"version", 1}}));
    // Approval does not move a device: the list goes by enrollment, so the second stays second at
    // version 2.
    EXPECT_EQ(list["devices"][1]["id"], second.id);
    EXPECT_EQ(list["devices"][1]["status"], "approved");
    EXPECT_EQ(list["devices"][1]["version"], 2);
}

// Chat needs both an active grant and the owner's permission. Each of the three devices differs in
// one of these, and the waiting one has the permission without being active.
TEST_F(Devices, ChatIsForActiveDevicesTheOwnerAllowedToChat) {
    TestDevice chatting, notChatting, waiting;
    makeActive(chatting, true);
    makeActive(notChatting, false);
    enrolled(waiting);
    ASSERT_EQ(approve(waiting, true).status, 200);  // approved, not yet active

    EXPECT_TRUE(devices.chatAllowed(chatting.secret));
    EXPECT_FALSE(devices.chatAllowed(notChatting.secret));
    EXPECT_FALSE(devices.chatAllowed(waiting.secret));
    // An id is not a credential, even that of a device that may chat, and an empty secret matches
    // no device.
    EXPECT_FALSE(devices.chatAllowed(chatting.id));
    EXPECT_FALSE(devices.chatAllowed(""));

    // An active device is at version 3. Its permission ends with the grant.
    ASSERT_EQ(devices.revoke(chatting.id, {{"expectedVersion", 3}}).status, 200);
    EXPECT_FALSE(devices.chatAllowed(chatting.secret));
}

TEST_F(Devices, NewConnectionsGoToTheDeviceActivatedLast) {
    // With no device active the answer is an empty optional, not an empty id.
    EXPECT_FALSE(devices.activeDevice());
    TestDevice first, second;
    makeActive(first, false);
    makeActive(second, false);
    EXPECT_EQ(devices.activeDevice(), second.id);
    EXPECT_EQ(devices.relayAccess(second.id, second.secret), RemoteAccessDevices::Access::active);
    // The id exists but the secret is another device's, which is told apart from a right secret
    // whose grant has ended, as below.
    EXPECT_EQ(devices.relayAccess(second.id, first.secret),
              RemoteAccessDevices::Access::wrongSecret);
    ASSERT_EQ(devices.disable(second.id, second.secret, {{"expectedVersion", 3}}).status, 200);
    EXPECT_EQ(devices.relayAccess(second.id, second.secret),
              RemoteAccessDevices::Access::notActive);
    // The first device was still active all along, so it takes over once the later one is
    // disabled.
    EXPECT_EQ(devices.activeDevice(), first.id);
}

TEST_F(Devices, NoMoreDevicesWaitThanTheOwnersListCanHold) {
    // Each temporary is a new identity, so these fill the list exactly to its limit and the next
    // one is turned away.
    for (std::size_t i = 0; i < RemoteAccessDevices::maxListed; ++i)
        enrolled(TestDevice());
    TestDevice late;
    // 503 rather than a refusal for good: the same request works as soon as there is room.
    EXPECT_EQ(devices.enroll(late.secret, late.enrollBody()).status, 503);
    // All of them were enrolled at the same moment of the test's clock, so they expire together.
    // The late device was not recorded when it was refused and enrolls as new.
    now += window;  // the waiting ones expire and make room
    EXPECT_EQ(devices.enroll(late.secret, late.enrollBody()).status, 200);
}

TEST_F(Devices, EnrollingAndDisablingWithoutEndKeepsOnlyTheLatestEndedDevices) {
    // A device may withdraw while it is still pending, hence version 1. The lambda returns
    // nothing, as ASSERT_EQ needs.
    auto enrollAndDisable = [this](const TestDevice& device) {
        enrolled(device);
        ASSERT_EQ(devices.disable(device.id, device.secret, {{"expectedVersion", 1}}).status, 200);
    };
    TestDevice first, second;
    enrollAndDisable(first);
    enrollAndDisable(second);
    // Runs maxEnded - 1 times, which with the two before it makes maxEnded + 1 ended devices, one
    // more than are kept. With a limit of 5 that is 4 rounds and 6 devices. Adding on the left
    // avoids an unsigned subtraction.
    for (std::size_t i = 0; i + 1 < RemoteAccessDevices::maxEnded; ++i)
        enrollAndDisable(TestDevice());
    // The longest ended is forgotten; the next still learns that its grant ended.
    EXPECT_EQ(devices.status(first.id, first.secret).status, 404);
    EXPECT_EQ(status(second)["status"], "revoked");
    // The next enrollment forgets the next longest ended.
    enrollAndDisable(TestDevice());
    // One more ended device pushes out the second, which was the longest ended of those left.
    EXPECT_EQ(devices.status(second.id, second.secret).status, 404);
}

// Enrolls `device` and has the owner approve it; activates it unless `activate` is false.
void grant(RemoteAccessDevices& devices, const TestDevice& device, bool allowChat,
           bool activate = true) {
    // For tests that build their own RemoteAccessDevices. The device must be new to it, because
    // the versions are fixed: 1 for the approval and 2 for the activation, which leaves 3, or 2
    // when it is not activated.
    json pending = devices.enroll(device.secret, device.enrollBody()).body;
    ASSERT_EQ(devices
                  .approve(device.id,
                           {{"allowChat", allowChat},
                            {"expectedVersion", 1},
                            {"matchingCode", pending["matchingCode"]}},
                           clientKey)
                  .status,
              200);
    if (activate) {
        ASSERT_EQ(devices
                      .activate(device.id, device.secret,
                                {{"expectedVersion", 2}, {"hostKey", device.hostKey}})
                      .status,
                  200);
    }
}

// Owners of accounts beside the host's own: each decides on the devices it approved, and a device
// waiting is nobody's until approved, its matching code guarding it.
TEST(AccountDevices, EachOwnerListsAndDecidesOnItsOwnDevicesOnly) {
    RemoteAccessDevices devices(window);
    TestDevice alices, hosts, waiting;
    // The codes are taken from the enrollments because the owner's list does not show them.
    const std::string alicesCode =
        devices.enroll(alices.secret, alices.enrollBody()).body["matchingCode"];
    const std::string hostsCode =
        devices.enroll(hosts.secret, hosts.enrollBody()).body["matchingCode"];
    devices.enroll(waiting.secret, waiting.enrollBody());
    auto approval = [](const std::string& code, int version) {
        return json{{"allowChat", true}, {"expectedVersion", version}, {"matchingCode", code}};
    };
    // Approving under a name makes the device that account's; without a name it belongs to the
    // host's own owner, whose account is the empty string.
    ASSERT_EQ(devices.approve(alices.id, approval(alicesCode, 1), clientKey, "alice").status, 200);
    ASSERT_EQ(devices.approve(hosts.id, approval(hostsCode, 1), clientKey).status, 200);
    auto listed = [&](const std::string& account) {
        // The list gets a name of its own because a range-for over a member of a temporary would,
        // before C++23, walk a destroyed object.
        const json list = devices.ownerList(account);
        std::vector<std::string> ids;
        for (const json& device : list["devices"])
            ids.push_back(device["id"]);
        return ids;
    };
    // A waiting device appears in everyone's list, even that of bob, who owns none, while an
    // approved one appears only in its owner's.
    EXPECT_EQ(listed("alice"), (std::vector<std::string>{alices.id, waiting.id}));
    EXPECT_EQ(listed("bob"), (std::vector<std::string>{waiting.id}));
    EXPECT_EQ(listed(""), (std::vector<std::string>{hosts.id, waiting.id}));

    const json other = {
        {"error",
         "This device belongs to another owner: only the owner who approved it decides on it."}};
    const json declined = {{"error",
                            "A device waiting for approval is declined by the host's owner, or "
                            "when its enrollment window ends."}};
    // Each request is sent by someone who may not decide, with the current version and, for the
    // approval, the right code. The answer is therefore 403 and not 409. The two messages tell
    // another owner's device from one that nobody owns yet.
    struct Case {
        const char* attempt;
        std::function<HostReply()> send;
        json refusal;
    } cases[] = {
        {"bob revokes alice's",
         [&] {
             return devices.revoke(alices.id, {{"expectedVersion", 2}}, "bob");
         },
         other},
        {"bob approves alice's",
         [&] { return devices.approve(alices.id, approval(alicesCode, 2), clientKey, "bob"); },
         other},
        {"the host's owner revokes alice's",
         [&] {
             return devices.revoke(alices.id, {{"expectedVersion", 2}});
         },
         other},
        {"alice revokes the host's owner's",
         [&] {
             return devices.revoke(hosts.id, {{"expectedVersion", 2}}, "alice");
         },
         other},
        {"bob declines one waiting",
         [&] {
             return devices.revoke(waiting.id, {{"expectedVersion", 1}}, "bob");
         },
         declined},
    };
    for (const Case& c : cases) {
        HostReply reply = c.send();
        EXPECT_EQ(reply.status, 403) << c.attempt;
        EXPECT_EQ(reply.body, c.refusal) << c.attempt;
    }
    // The refused attempts left versions and status alone, so the revocations below can still
    // expect 2, 2 and 1.
    EXPECT_EQ(devices.status(alices.id, alices.secret).body["version"], 2);
    EXPECT_EQ(devices.status(waiting.id, waiting.secret).body["status"], "pending");

    // The same requests succeed when the right owner sends them, and the host's owner, who gives
    // no name, may also decline the one that waits.
    EXPECT_EQ(devices.revoke(alices.id, {{"expectedVersion", 2}}, "alice").status, 200);
    EXPECT_EQ(devices.revoke(hosts.id, {{"expectedVersion", 2}}).status, 200);
    EXPECT_EQ(devices.revoke(waiting.id, {{"expectedVersion", 1}}).status, 200);
}

// `zellori-host user remove` ends an account's grants in the store from another process; the
// running host takes that up at the device's next request and tells the relay.
TEST(AccountDevices, AnAccountRemovedInTheStoreEndsItsDevicesGrantsInTheRunningHost) {
    // The test keeps its own hold on the store and changes it behind the running host's back, as
    // another process would.
    auto store = std::make_shared<MemoryAccessStore>();
    ASSERT_EQ(store->addAccount({"alice", std::string(64, 'a'), 1, ""}), AccountChange::done);
    std::vector<std::string> ended;
    // The empty clock leaves the time to the class's default; the last argument is the call that
    // tells the relay of an ended grant, and here it only notes the id.
    RemoteAccessDevices devices(window, store, {},
                                [&](const std::string& id) { ended.push_back(id); });
    TestDevice alices, hosts;
    // The host's device goes first so that alice's is activated last and is the one new
    // connections go to, which the check after the loop relies on.
    for (const TestDevice* device : {&hosts, &alices}) {
        json pending = devices.enroll(device->secret, device->enrollBody()).body;
        ASSERT_EQ(devices
                      .approve(device->id,
                               {{"allowChat", true},
                                {"expectedVersion", 1},
                                {"matchingCode", pending["matchingCode"]}},
                               clientKey, device == &alices ? "alice" : "")
                      .status,
                  200);
        ASSERT_EQ(devices
                      .activate(device->id, device->secret,
                                {{"expectedVersion", 2}, {"hostKey", device->hostKey}})
                      .status,
                  200);
    }
    ASSERT_EQ(devices.activeDevice(), alices.id);
    ASSERT_EQ(devices.chatAccount(alices.secret), "alice");

    ASSERT_EQ(store->removeAccount("alice"), AccountChange::done);
    // This request is where the host finds out: the lookup ends the grant in the running host,
    // makes the call for the relay and answers that there is no account to chat as.
    EXPECT_EQ(devices.chatAccount(alices.secret), std::nullopt);
    EXPECT_EQ(ended, std::vector<std::string>{alices.id});
    EXPECT_EQ(devices.relayAccess(alices.id, alices.secret),
              RemoteAccessDevices::Access::notActive);
    json record = devices.status(alices.id, alices.secret).body;
    EXPECT_EQ(record["status"], "revoked");
    // The store raised the version from 3 to 4 when it ended the grant; taking that up adds no
    // further change.
    EXPECT_EQ(record["version"], 4);
    // Taken up once: the relay is told once.
    EXPECT_EQ(ended, std::vector<std::string>{alices.id});
    // The host's own owner's device is no account's and goes on.
    EXPECT_EQ(devices.relayAccess(hosts.id, hosts.secret), RemoteAccessDevices::Access::active);
    // An empty name means the host's own owner, who may chat; no value at all, as for alice's
    // device above, means chat is refused.
    EXPECT_EQ(devices.chatAccount(hosts.secret), "");
    EXPECT_EQ(devices.activeDevice(), hosts.id);
}

TEST(StoredDevices, AHostStartedOnTheSameStoreFindsEveryGrantAsItWasLeft) {
    zellori::testing::TemporaryDirectory directory;
    const auto path = directory.path() / "host.sqlite3";
    // Both hosts read this one clock, so time runs on across the restart.
    std::chrono::system_clock::time_point now{std::chrono::hours(1)};
    auto clock = [&] { return now; };
    TestDevice chatting, approved, waiting, ended;
    json records, list;
    {
        // The inner block destroys the first host and closes its database before the second opens
        // the file, so what the second knows has come from the disk.
        RemoteAccessDevices devices(window, std::make_shared<SqliteAccessStore>(path), clock);
        // The four devices end in four states: active at version 3, approved at 2, pending at 1
        // and revoked at 4.
        grant(devices, chatting, true);
        grant(devices, approved, false, false);
        devices.enroll(waiting.secret, waiting.enrollBody());
        grant(devices, ended, false);
        ASSERT_EQ(devices.revoke(ended.id, {{"expectedVersion", 3}}).status, 200);
        for (const TestDevice* device : {&chatting, &approved, &waiting, &ended})
            records.push_back(devices.status(device->id, device->secret).body);
        list = devices.ownerList();
    }
    // Five of the ten minutes pass, so the waiting device is still pending and its record must
    // read as before.
    now += window / 2;
    RemoteAccessDevices restarted(window, std::make_shared<SqliteAccessStore>(path), clock);
    json recordsAfter;
    for (const TestDevice* device : {&chatting, &approved, &waiting, &ended})
        recordsAfter.push_back(restarted.status(device->id, device->secret).body);
    EXPECT_EQ(recordsAfter, records);
    EXPECT_EQ(restarted.ownerList(), list);
    EXPECT_TRUE(restarted.chatAllowed(chatting.secret));
    EXPECT_FALSE(restarted.chatAllowed(approved.secret));
    EXPECT_EQ(restarted.activeDevice(), chatting.id);
    EXPECT_EQ(restarted.relayAccess(ended.id, ended.secret),
              RemoteAccessDevices::Access::notActive);

    // The waiting device's window runs from its enrollment, not from the restart; a device
    // enrolled now is listed after the ones from before.
    TestDevice later;
    ASSERT_EQ(restarted.enroll(later.secret, later.enrollBody()).status, 200);
    // Now ten minutes have passed for the waiting device and five for the later one, so one
    // expires and the other stays on the list.
    now += window / 2;
    EXPECT_EQ(restarted.status(waiting.id, waiting.secret).body["status"], "expired");
    json ids;
    const json listAfter = restarted.ownerList();
    for (const json& device : listAfter["devices"])
        ids.push_back(device["id"]);
    // The later device comes last only if the second host goes on counting enrollments from the
    // orders in the store; a count begun anew could place it among the earlier ones.
    EXPECT_EQ(ids, (json{chatting.id, approved.id, later.id}));
}

// A store whose writes fail on request, as a full disk's would.
class FailingWrites final : public AccessStore {
public:
    // Turned on and off by the test. Reads go on working while it is set, so the host can still
    // look up devices when it cannot save them.
    bool failing = false;
    std::vector<DeviceRecord> devices() override { return kept_.devices(); }
    std::optional<DeviceRecord> device(const std::string& id) override { return kept_.device(id); }
    void saveDevice(const DeviceRecord& device) override {
        failIfAsked();
        kept_.saveDevice(device);
    }
    void forgetDevices(const std::vector<std::string>& ids) override {
        failIfAsked();
        kept_.forgetDevices(ids);
    }
    bool useNonce(const std::string& nonce, std::int64_t signedAt,
                  std::int64_t forgetBefore) override {
        // Asking whether a nonce is new also records it, so this counts as a write.
        failIfAsked();
        return kept_.useNonce(nonce, signedAt, forgetBefore);
    }
    std::vector<AccountRecord> accounts() override { return kept_.accounts(); }
    AccountChange addAccount(const AccountRecord& account) override {
        failIfAsked();
        return kept_.addAccount(account);
    }
    AccountChange removeAccount(const std::string& name) override {
        failIfAsked();
        return kept_.removeAccount(name);
    }
    AccountChange setOwnerKey(const std::string& name, const std::string& key) override {
        failIfAsked();
        return kept_.setOwnerKey(name, key);
    }
    std::optional<AccountRecord> accountWithCredential(const std::string& hash) override {
        return kept_.accountWithCredential(hash);
    }

private:
    // Called before the change is passed on, so a failed write leaves the kept records untouched.
    // It throws the same type of error as the SQLite store does.
    void failIfAsked() {
        if (failing)
            throw AccessStoreError("No space left on device");
    }
    // Holds what was really saved; a second host on this store reads it back at the end of the
    // test.
    MemoryAccessStore kept_;
};

TEST(StoredDevices, AChangeTheStoreCouldNotKeepIsNeitherMadeNorAnsweredAsMade) {
    auto store = std::make_shared<FailingWrites>();
    RemoteAccessDevices devices(window, store);
    TestDevice active, revoked, approved, waiting, fresh;
    // Prepares for each request a device in the state it needs: one active to disable, one active
    // to revoke, one approved to activate and one waiting to approve. The fresh one is left
    // unknown, to enroll.
    grant(devices, active, true);
    grant(devices, revoked, false);
    grant(devices, approved, false, false);
    const std::string code =
        devices.enroll(waiting.secret, waiting.enrollBody()).body["matchingCode"];
    // Taken while the store still works, to be compared with the records after the failures.
    json before;
    for (const TestDevice* device : {&active, &revoked, &approved, &waiting})
        before.push_back(devices.status(device->id, device->secret).body);

    store->failing = true;
    struct Case {
        const char* request;
        std::function<HostReply()> send;
    } cases[] = {
        {"enroll", [&] { return devices.enroll(fresh.secret, fresh.enrollBody()); }},
        {"approve",
         [&] {
             return devices.approve(
                 waiting.id, {{"allowChat", true}, {"expectedVersion", 1}, {"matchingCode", code}},
                 clientKey);
         }},
        {"activate",
         [&] {
             return devices.activate(approved.id, approved.secret,
                                     {{"expectedVersion", 2}, {"hostKey", approved.hostKey}});
         }},
        {"disable",
         [&] {
             return devices.disable(active.id, active.secret, {{"expectedVersion", 3}});
         }},
        {"revoke",
         [&] {
             return devices.revoke(revoked.id, {{"expectedVersion", 3}});
         }},
    };
    for (const Case& c : cases) {
        HostReply reply = c.send();
        EXPECT_EQ(reply.status, 503) << c.request;
        EXPECT_EQ(reply.body,
                  (json{{"error", "The host could not save the device's grant; nothing changed."}}))
            << c.request;
    }
    json after;
    for (const TestDevice* device : {&active, &revoked, &approved, &waiting})
        after.push_back(devices.status(device->id, device->secret).body);
    // Compares the host's own view: a host that changed its memory before the failed save would
    // show the new status or version here.
    EXPECT_EQ(after, before);
    // A refused enrollment must not leave the device behind in memory.
    EXPECT_EQ(devices.status(fresh.id, fresh.secret).status, 404);
    EXPECT_TRUE(devices.chatAllowed(active.secret));

    store->failing = false;
    // The same requests with the same expected versions now pass, which also shows that the
    // failures did not raise a version.
    for (const Case& c : cases)
        EXPECT_EQ(c.send().status, 200) << c.request;
    // A second host on the same store knows only what was saved, so the five states below prove
    // that the successful answers had reached the store.
    RemoteAccessDevices restarted(window, store);
    EXPECT_EQ(restarted.status(active.id, active.secret).body["status"], "revoked");
    EXPECT_EQ(restarted.status(revoked.id, revoked.secret).body["status"], "revoked");
    EXPECT_EQ(restarted.status(approved.id, approved.secret).body["status"], "active");
    EXPECT_EQ(restarted.status(waiting.id, waiting.secret).body["status"], "approved");
    EXPECT_EQ(restarted.status(fresh.id, fresh.secret).body["status"], "pending");
}

}  // namespace
}  // namespace zellori::host
