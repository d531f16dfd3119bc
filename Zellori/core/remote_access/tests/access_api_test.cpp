// The relay host's two client interfaces against a scripted host on 127.0.0.1: the setup calls
// with their refusals and reply checks, the relay requests, the poll and chunk formats, and one
// bridged channel against a local stand-in for the SSH server.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <nlohmann/json.hpp>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/access_failure.h"
#include "Zellori/core/remote_access/access_http.h"
#include "Zellori/core/remote_access/setup_api.h"
#include "Zellori/core/remote_access/ssh_connection.h"
#include "testing/scripted_relay_host.h"

namespace zellori {
namespace {

using nlohmann::json;
using testing::describe;
using testing::failureOf;
using testing::finish;
using testing::ScriptedRelayHost;

// The relay identity takes 32 lowercase hex digits as the id and 64 as the secret. The tests below
// derive their refused values from these two by changing the case or dropping one character.
const std::string deviceId(32, 'a');
const std::string secret(64, 'b');
const std::string hostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// Failures arrive as exception pointers and are compared by their text, so an expected error case
// is turned into the same text here. A call that did not fail is described by an empty string.
std::string text(RemoteAccessError::Case errorCase) {
    return RemoteAccessError(errorCase).description().toStdString();
}

// The local record that the device calls are made for. Its id and host key are the ones
// `deviceReply` carries, so a reply passes the comparison with the record unless a test changes it
// on purpose.
RemoteAccessLocalEnrollment enrollment() {
    RemoteAccessLocalEnrollment record;
    record.identity = {deviceId, secret};
    record.hostKey = hostKey;
    record.name = "Test Mac";
    record.user = "tester";
    record.enabled = true;
    return record;
}

// A reply that the client accepts for `enrollment()`. Tests that need a refusal start from this
// one and change a single field, which ties the refusal to that field.
json deviceReply(const std::string& status = "pending") {
    return {{"id", deviceId},     {"version", 1},       {"status", status},
            {"hostKey", hostKey}, {"allowChat", false}, {"matchingCode", "0123456789"}};
}

ScriptedRelayHost::Handler reply(int status, std::string body,
                                 std::string type = "application/json") {
    // Everything is captured by value, because the handler is called long after this function's
    // arguments are gone.
    return [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(body, type);
    };
}

// Joins the setup client to a scripted host of its own. `host` is declared before `api` because
// the client is built from the host's origin, and members are initialised in declaration order.
class SetupAPI : public ::testing::Test {
protected:
    ScriptedRelayHost host;
    RemoteAccessSetupAPI api{host.origin(),
                             RemoteAccessDeviceKeychain(QStringLiteral("relay.test"))};
    CancellationToken running = Cancellation::create();

    // Sends a GET without a body and returns the text of its failure, or an empty string when the
    // request went through. Path, token and extra headers are the parts that the callers vary.
    std::string exchangeFailure(std::string path, std::optional<std::string> token = {},
                                RemoteAccessSetupAPI::Headers headers = {}) {
        auto outcome = finish(api.exchange(std::move(path), "GET", std::nullopt, std::move(token),
                                           std::move(headers), running));
        return describe(outcome.failure);
    }
};

// The host would answer 200 to anything, so each failure here has to come from the client's own
// checks. The empty request log at the end confirms that none of the refused calls reached the
// network.
TEST_F(SetupAPI, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
    const std::string invalid = text(RemoteAccessError::Case::invalidIdentity);
    host.handle(reply(200, "{}"));
    // Three paths are refused: one with a query, one that climbs out of the prefix with `..`, and
    // one that is outside the prefix from the start.
    EXPECT_EQ(exchangeFailure("/mac-access/devices?id=1"), invalid);
    EXPECT_EQ(exchangeFailure("/mac-access/../chat/turn"), invalid);
    EXPECT_EQ(exchangeFailure("/chat/turn"), invalid);
    // The token has the right length but uppercase digits here, and lowercase digits but 63
    // instead of 64 characters in the next call.
    EXPECT_EQ(exchangeFailure("/mac-access/enroll", std::string(64, 'B')), invalid);
    EXPECT_EQ(exchangeFailure("/mac-access/enroll", std::string(63, 'b')), invalid);
    // No token is passed here; the authorization is put among the extra headers instead, next to
    // one of the owner headers.
    EXPECT_EQ(exchangeFailure("/mac-access/owner/x/approve", std::nullopt,
                              {{"x-zellori-owner-time", "1"}, {"authorization", "Bearer x"}}),
              invalid);
    EXPECT_TRUE(host.requests().empty());
}

// The host's text is used when the refusal is a JSON object with `error` as its one field. The
// second case adds `version` and falls back to the generic text with the status, as do an HTML
// page and a JSON array. The last case is a 200 whose body has 131,073 bytes, one more than 128
// KiB, and fails as an invalid response whatever its status.
TEST_F(SetupAPI, RefusalsCarryTheHostsTextOrTheGenericOne) {
    struct Case {
        int status;
        std::string body;
        std::string type;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {409, R"({"error":"The device changed meanwhile."})", "application/json",
         "The device changed meanwhile."},
        {409, R"({"error":"The device changed meanwhile.","version":3})", "application/json",
         "Remote access service returned HTTP 409. No approval was assumed."},
        {500, "<html><body>Internal error</body></html>", "text/html",
         "Remote access service returned HTTP 500. No approval was assumed."},
        {403, "[\"error\"]", "application/json",
         "Remote access service returned HTTP 403. No approval was assumed."},
        {200, std::string(131'073, ' '), "application/json",
         text(RemoteAccessError::Case::invalidResponse)},
    };
    for (const Case& c : cases) {
        // Setting a handler replaces the one before it, so each case answers its single request.
        host.handle(reply(c.status, c.body, c.type));
        EXPECT_EQ(exchangeFailure("/mac-access/enroll"), c.expected) << c.status << " " << c.body;
    }
}

TEST_F(SetupAPI, RedirectsAreNotFollowed) {
    // The target of the redirect would answer 200 with valid JSON. A client that followed it would
    // therefore report no failure and leave two requests in the log, not one.
    host.handle([](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/mac-access/elsewhere") {
            response.set_content("{}", "application/json");
            return;
        }
        response.status = 302;
        response.set_header("Location", "/mac-access/elsewhere");
    });
    EXPECT_EQ(exchangeFailure("/mac-access/enroll", secret),
              "Remote access service returned HTTP 302. No approval was assumed.");
    EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(SetupAPI, DeviceActionsSendTheirPathMethodTokenAndSortedBody) {
    host.handle(reply(200, deviceReply().dump()));
    // The fields are passed as `user`, `id`, but nlohmann's default object keeps its keys sorted.
    // The body expected below therefore has `id` first, and the comparison with a fixed string
    // holds.
    auto enrolled = finish(
        api.device(enrollment(), "enroll", json{{"user", "tester"}, {"id", deviceId}}, running));
    ASSERT_FALSE(enrolled.failure) << describe(enrolled.failure);
    EXPECT_EQ(enrolled.value->matchingCode, "0123456789");
    // Without a body the action goes out as a GET, and the path names the device, which enrolling
    // carries in its body instead.
    auto status = finish(api.device(enrollment(), "status", std::nullopt, running));
    ASSERT_FALSE(status.failure) << describe(status.failure);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/mac-access/enroll");
    EXPECT_EQ(requests[0].body, R"({"id":")" + deviceId + R"(","user":"tester"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + secret);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/mac-access/devices/" + deviceId + "/status");
    EXPECT_EQ(requests[1].body, "");

    // An action the client does not know is refused locally: the log still holds the two requests
    // from above.
    auto unknown = finish(api.device(enrollment(), "delete", std::nullopt, running));
    EXPECT_EQ(describe(unknown.failure), text(RemoteAccessError::Case::invalidIdentity));
    EXPECT_EQ(host.requests().size(), 2u);
}

// A reply can fail at two stages with different texts. A missing field or one of the wrong type
// fails in decoding; a reply that decodes but has another id, another host key, version 0 or an
// unknown status fails the check that follows. The unchanged reply in the last case shows that the
// starting point is accepted, so the other rows fail through their one change.
TEST_F(SetupAPI, DeviceRepliesMustBeAboutThisDevice) {
    const std::string invalid = text(RemoteAccessError::Case::invalidResponse);
    const std::string undecodable =
        "The data couldn’t be read because it isn’t in the correct format.";
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"another id", [](json& r) { r["id"] = std::string(32, 'c'); }, invalid},
        {"another host key", [](json& r) { r["hostKey"] = "ssh-ed25519 AAAA"; }, invalid},
        {"version 0", [](json& r) { r["version"] = 0; }, invalid},
        {"unknown status", [](json& r) { r["status"] = "unknown"; }, invalid},
        {"no allowChat", [](json& r) { r.erase("allowChat"); }, undecodable},
        {"version as text", [](json& r) { r["version"] = "2"; }, undecodable},
        {"accepted", [](json&) {}, ""},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so a change made by one row does not carry over to the next.
        json body = deviceReply("active");
        c.change(body);
        host.handle(reply(200, body.dump()));
        auto outcome = finish(api.device(enrollment(), "status", std::nullopt, running));
        EXPECT_EQ(describe(outcome.failure), c.expected) << c.name;
    }
}

TEST_F(SetupAPI, OwnerDecisionsSendExactlyTheSignedBodyWithTheSignatureHeaders) {
    host.handle(reply(200, "{}"));
    // The owner's chat credential names the account whose owner decides, on a host with accounts.
    const std::string credential(64, '5');
    // Opened under the same name as the keychain inside `api`, so the credential saved here is the
    // one that the client finds and sends as its bearer token.
    RemoteAccessDeviceKeychain keychain(QStringLiteral("relay.test"));
    ASSERT_FALSE(finish(keychain.save(QByteArray::fromStdString(credential),
                                      RemoteAccessDeviceKeychain::chatService, false))
                     .value.value());
    std::vector<std::string> signedFor;
    QByteArray signedBody;
    // The lambda is a coroutine that uses its captures after it has been entered. They live in the
    // closure and not in the coroutine, so `signing` has to stay alive until the call has
    // finished; as a local of the test it does.
    RemoteAccessOwnerSigning signing =
        [&](std::string id, std::string action,
            QByteArray body) -> QCoro::Task<RemoteAccessSetupAPI::Headers> {
        signedFor = {id, action};
        signedBody = body;
        co_return RemoteAccessSetupAPI::Headers{{"x-zellori-owner-time", "1700000000000"},
                                                {"x-zellori-owner-nonce", std::string(32, 'e')},
                                                {"x-zellori-owner-signature", "c2lnbmF0dXJl"}};
    };
    // The version 3 given here is what has to come back as `expectedVersion` in both signed
    // bodies.
    RemoteAccessOwnerDevice device{deviceId, "Test Mac", "tester", 3, "pending", "SHA256:x"};
    auto outcome = failureOf(api.owner(device, "approve", "ABCDEF0123", false, signing, running));
    ASSERT_FALSE(outcome) << describe(outcome);

    EXPECT_EQ(signedFor, (std::vector<std::string>{deviceId, "approve"}));
    // The signer's bytes are compared first, and then the request's body with those same bytes.
    // Building the JSON a second time with another key order or spacing would leave a signature
    // that does not match what was sent.
    EXPECT_EQ(signedBody.toStdString(),
              R"({"allowChat":false,"expectedVersion":3,"matchingCode":"ABCDEF0123"})");
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/mac-access/owner/" + deviceId + "/approve");
    EXPECT_EQ(requests[0].body, signedBody.toStdString());
    EXPECT_EQ(requests[0].header("x-zellori-owner-nonce"), std::string(32, 'e'));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + credential);

    // A revocation is signed with the expected version alone: the empty matching code and the chat
    // choice do not appear in its body.
    auto revoked = failureOf(api.owner(device, "revoke", "", false, signing, running));
    ASSERT_FALSE(revoked) << describe(revoked);
    EXPECT_EQ(signedBody.toStdString(), R"({"expectedVersion":3})");
    EXPECT_EQ(host.requests().at(1).header("Authorization"), "Bearer " + credential);

    RemoteAccessOwnerSigning refusing =
        [](std::string, std::string, QByteArray) -> QCoro::Task<RemoteAccessSetupAPI::Headers> {
        // Throws before any header exists, so `api.owner` fails with this text and the log stays
        // at two requests. The unreachable `co_return` after it is needed: without a coroutine
        // keyword the lambda would be a plain function, and the exception would leave the call
        // itself instead of the returned task.
        throw RemoteAccessSetupFailure(QStringLiteral("Owner approval was cancelled or failed."));
        co_return RemoteAccessSetupAPI::Headers{};
    };
    auto cancelled = failureOf(api.owner(device, "revoke", "", false, refusing, running));
    EXPECT_EQ(describe(cancelled), "Owner approval was cancelled or failed.");
    EXPECT_EQ(host.requests().size(), 2u);

    // A computer without the credential is not the owner's: nothing is signed or sent.
    signedFor.clear();
    ASSERT_FALSE(
        finish(keychain.removeChatIfOwned(QString::fromStdString(credential))).value.value());
    // `signing` would record its arguments in `signedFor`, which was cleared above, so an empty
    // vector shows that the signer was not asked.
    auto notOwner = failureOf(api.owner(device, "revoke", "", false, signing, running));
    EXPECT_EQ(describe(notOwner), "Review devices on the owner's computer.");
    EXPECT_TRUE(signedFor.empty());
    EXPECT_EQ(host.requests().size(), 2u);
}

TEST(OwnerList, IsCheckedAsAWhole) {
    // Builds a list of `count` devices that differ in their ids and share name and version. A test
    // can thus break one rule at a time, for instance the count with valid names.
    auto list = [](int count, const std::string& name, int version = 1) {
        json devices = json::array();
        for (int i = 0; i < count; ++i) {
            char id[33];
            std::snprintf(id, sizeof id, "%032x", i);
            // `%032x` pads the index with zeros to 32 lowercase hex digits, so 255 becomes thirty
            // zeros and `ff`. The buffer has one more byte for the terminator.
            devices.push_back({{"id", id},
                               {"name", name},
                               {"user", "tester"},
                               {"version", version},
                               {"status", "pending"},
                               {"hostKeyFingerprint", "SHA256:x"}});
        }
        return QByteArray::fromStdString(json{{"devices", devices}}.dump());
    };
    const std::string invalid = text(RemoteAccessError::Case::invalidResponse);
    // Decoding throws on a bad list, and the exception becomes its text here; an empty string
    // means that the list was accepted.
    auto failure = [](const QByteArray& body) {
        try {
            RemoteAccessSetupAPI::decodeDevices(body);
        } catch (...) {
            return describe(std::current_exception());
        }
        return std::string();
    };
    // 256 devices with names of 100 characters are the largest values tested that pass. One device
    // more, one character more or a version of 0 refuses the list, even where the other entries
    // would be valid.
    EXPECT_EQ(failure(list(256, std::string(100, 'n'))), "");
    EXPECT_EQ(failure(list(257, "Mac")), invalid);
    EXPECT_EQ(failure(list(2, std::string(101, 'n'))), invalid);
    EXPECT_EQ(failure(list(1, "Mac", 0)), invalid);
    // Characters, not bytes: 100 accented letters are a valid name.
    std::string accented;
    // Each of these letters takes two bytes in UTF-8, so the name has 200 bytes and a limit
    // counted in bytes would refuse it.
    for (int i = 0; i < 100; ++i)
        accented += "é";
    EXPECT_EQ(failure(list(1, accented)), "");
    EXPECT_EQ(RemoteAccessSetupAPI::decodeDevices(list(1, "Mac"))[0].id, std::string(32, '0'));
}

// --- The relay client ---------------------------------------------------------------------------

TEST(RelayEndpoint, AcceptsOnlyTheChannelActions) {
    const QUrl origin(QStringLiteral("https://relay.test"));
    const std::string channel(32, 'c');
    // Without a channel the one accepted action is `channels`, the poll. The loop below covers the
    // actions that need a channel.
    EXPECT_EQ(
        RemoteAccessHTTP::endpoint(origin, deviceId, std::nullopt, "channels").toString(),
        QString::fromStdString("https://relay.test/mac-access/devices/" + deviceId + "/channels"));
    for (const char* action : {"read", "write", "close"}) {
        EXPECT_EQ(RemoteAccessHTTP::endpoint(origin, deviceId, channel, action).path(),
                  QString::fromStdString("/mac-access/devices/" + deviceId + "/channels/" +
                                         channel + "/" + action));
    }
    struct Refused {
        std::string device;
        std::optional<std::string> channel;
        std::string action;
    };
    // The first two rows have the wrong pairing: `read` lacks its channel and `channels` has one
    // too many. `status` belongs to the setup calls and is no channel action. The others break the
    // form of an id, by uppercase letters, by 31 characters and by a relative path that would lead
    // to another endpoint.
    const std::vector<Refused> refused = {
        {deviceId, std::nullopt, "read"},
        {deviceId, channel, "channels"},
        {deviceId, channel, "status"},
        {std::string(32, 'A'), std::nullopt, "channels"},
        {deviceId, std::string(31, 'c'), "read"},
        {deviceId, "../../owner/pending", "read"},
    };
    for (const Refused& r : refused) {
        EXPECT_THROW(RemoteAccessHTTP::endpoint(origin, r.device, r.channel, r.action),
                     RemoteAccessError)
            << r.action;
    }
    // The constructor checks the identity as well, so a malformed secret is found before there is
    // a client that could send it.
    EXPECT_THROW(RemoteAccessHTTP(origin, {deviceId, std::string(64, 'B')}), RemoteAccessError);
}

// Runs both steps that a poll reply goes through. `decode` fails on a wrong shape and `validate`
// on values that break a rule, and the returned text tells the two apart.
std::string pollFailure(const std::string& body) {
    try {
        RemoteAccessChannelList::decode(QByteArray::fromStdString(body)).validate();
    } catch (...) {
        return describe(std::current_exception());
    }
    return "";
}

TEST(RelayPoll, ListsAreValidated) {
    const std::string invalid = text(RemoteAccessError::Case::invalidResponse);
    const std::string a(32, 'a'), b(32, 'b');
    // Nine different, well-formed ids, `111...` to `999...`, so the list can be refused for its
    // length alone.
    json nine = json::array();
    for (char c = '1'; c <= '9'; ++c)
        nine.push_back(std::string(32, c));
    // `revoked` may be left out, which counts as not revoked; the last check of this test shows
    // that `channels` may not.
    EXPECT_EQ(pollFailure(R"({"channels":[]})"), "");
    EXPECT_EQ(pollFailure(json{{"channels", {a, b}}, {"revoked", false}}.dump()), "");
    // The list itself is valid here. The revocation is reported as a missing permission and not as
    // a bad reply, which lets a caller tell a withdrawn grant from a faulty host.
    EXPECT_EQ(pollFailure(json{{"channels", {a}}, {"revoked", true}}.dump()),
              text(RemoteAccessError::Case::permissionRequired));
    EXPECT_EQ(pollFailure(json{{"channels", nine}}.dump()), invalid);
    EXPECT_EQ(pollFailure(json{{"channels", {a, a}}}.dump()), invalid);
    EXPECT_EQ(pollFailure(json{{"channels", {std::string(32, 'A')}}}.dump()), invalid);
    EXPECT_EQ(pollFailure(R"({"revoked":false})"),
              "The data couldn’t be read because it isn’t in the correct format.");
}

// The data goes through a JSON writer, so a line break in it is escaped and comes back as a line
// break. A refusal is then about the Base64 text and not about broken JSON.
std::string chunkFailure(const std::string& data, bool closed = false) {
    try {
        RemoteAccessChunk::decode(
            QByteArray::fromStdString(json{{"data", data}, {"closed", closed}}.dump()));
    } catch (...) {
        return describe(std::current_exception());
    }
    return "";
}

TEST(RelayChunk, OnlyTheCanonicalEncodingOfAtMost64KiBIsAccepted) {
    const std::string invalid = text(RemoteAccessError::Case::invalidResponse);
    EXPECT_EQ(RemoteAccessChunk::decode(R"({"data":"aGk=","closed":true})").data, "hi");
    EXPECT_TRUE(RemoteAccessChunk::decode(R"({"data":"aGk=","closed":true})").closed);
    EXPECT_EQ(chunkFailure(""), "");
    EXPECT_EQ(chunkFailure("aGk"), invalid);         // padding missing
    // `l` stands for 37, in bits 100101. Two bytes use only the first four bits of the third
    // character, so the final 01 would be lost; `k`, 100100, encodes the same two bytes without a
    // remainder.
    EXPECT_EQ(chunkFailure("aGl="), invalid);        // stray bits in the last character
    EXPECT_EQ(chunkFailure("aGVs\nbG8="), invalid);  // a line break
    EXPECT_EQ(chunkFailure("aGk=aGk="), invalid);    // padding in the middle
    EXPECT_EQ(chunkFailure("a-k="), invalid);        // the URL alphabet
    // Both sizes encode to 87,384 characters, 21,846 groups of four, and differ in their padding.
    // The limit can therefore not be told from the length of the text; it has to be applied to the
    // decoded bytes.
    EXPECT_EQ(chunkFailure(QByteArray(65'536, 'x').toBase64().toStdString()), "");
    EXPECT_EQ(chunkFailure(QByteArray(65'537, 'x').toBase64().toStdString()), invalid);
    // `closed` is left out here, which `chunkFailure` cannot do because it always writes both
    // fields. Unlike `revoked` in a poll, it has no default.
    EXPECT_EQ(describe([] {
                  try {
                      RemoteAccessChunk::decode(R"({"data":""})");
                  } catch (...) {
                      return std::current_exception();
                  }
                  return std::exception_ptr();
              }()),
              "The data couldn’t be read because it isn’t in the correct format.");
}

// Joins the relay client to a scripted host. The client is held by a shared pointer because a
// bridge takes one and hands it on to both of its directions.
class RelayClient : public ::testing::Test {
protected:
    ScriptedRelayHost host;
    std::shared_ptr<RemoteAccessHTTP> http =
        std::make_shared<RemoteAccessHTTP>(host.origin(), RemoteAccessIdentity{deviceId, secret});
    CancellationToken running = Cancellation::create();
    const std::string channel = std::string(32, 'c');
};

TEST_F(RelayClient, RequestsCarryTheSecretAndTheirContentType) {
    host.handle(reply(200, R"({"channels":[]})"));
    ASSERT_FALSE(finish(http->poll(running)).failure);
    // A write sends its bytes as they are, with the binary content type, while the poll before it
    // is labelled as JSON. The checks below compare the two.
    ASSERT_FALSE(finish(http->request(channel, "write", "\x01\x02", running)).failure);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + secret);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path,
              "/mac-access/devices/" + deviceId + "/channels/" + channel + "/write");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(requests[1].body, "\x01\x02");
}

// A refusal by 401 or 403 means that the permission is gone, while any other unexpected status
// tested here means that the host is unavailable. The oversized body arrives with status 200, so
// it is its length of one byte over 128 KiB that makes it invalid.
TEST_F(RelayClient, StatusesMapToTheirErrors) {
    struct Case {
        int status;
        std::string body;
        RemoteAccessError::Case expected;
    };
    const std::vector<Case> cases = {
        {401, "{}", RemoteAccessError::Case::permissionRequired},
        {403, "{}", RemoteAccessError::Case::permissionRequired},
        {302, "", RemoteAccessError::Case::unavailable},
        {500, "{}", RemoteAccessError::Case::unavailable},
        {200, std::string(131'073, ' '), RemoteAccessError::Case::invalidResponse},
    };
    for (const Case& c : cases) {
        // Capturing the case by reference is fine because `finish` waits for the outcome before
        // the loop moves on to the next one.
        host.handle([&](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            if (c.status == 302)
                response.set_header("Location", "/mac-access/elsewhere");
            response.set_content(c.body, "application/json");
        });
        auto outcome = finish(http->request(channel, "read", "{}", running));
        EXPECT_EQ(describe(outcome.failure), text(c.expected)) << c.status;
    }
    EXPECT_EQ(host.requestsTo("/elsewhere").size(), 0u);
}

TEST_F(RelayClient, InvalidatingCancelsAHeldRequest) {
    std::atomic<bool> release = false;
    // Holds the answer until the test releases it, for at most 500 steps of 10 ms, about five
    // seconds, so a failed assertion cannot leave the host waiting without end. `release` is
    // atomic because the host runs its handlers on other threads.
    host.handle([&](const httplib::Request&, httplib::Response& response) {
        for (int i = 0; i < 500 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        response.set_content(R"({"channels":[]})", "application/json");
    });
    bool done = false;
    testing::Outcome<RemoteAccessChannelList> outcome;
    testing::collect(http->poll(running), &outcome, &done);
    // The request has to be at the host before the client is invalidated. Otherwise the test would
    // cover a request that was stopped before it was sent.
    ASSERT_TRUE(testing::processEventsUntil([&] { return host.requests().size() == 1; }));
    http->invalidate();
    ASSERT_TRUE(testing::processEventsUntil([&] { return done; }));
    // Set after the poll has ended, so it was the cancellation that ended it and not the host's
    // answer.
    release = true;
    EXPECT_TRUE(isCancellation(outcome.failure)) << describe(outcome.failure);
    // Invalidation is lasting: a new poll ends as cancelled too, and the count below stays at one
    // request.
    EXPECT_TRUE(isCancellation(finish(http->poll(running)).failure));
    EXPECT_EQ(host.requests().size(), 1u);
}

// --- One bridged channel --------------------------------------------------------------------

// The SSH server's stand-in: takes one connection, keeps what arrives and can send.
class LocalServer {
public:
    LocalServer() {
        // No port is given, so the system picks a free one, and callers have to ask `port()` for
        // it.
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            socket_ = server_.nextPendingConnection();
            QObject::connect(socket_, &QTcpSocket::readyRead,
                             [this] { received_ += socket_->readAll(); });
        });
    }
    std::uint16_t port() const { return server_.serverPort(); }
    // Null until a client has connected, so tests wait for it before they write.
    QTcpSocket* socket() const { return socket_; }
    const QByteArray& received() const { return received_; }

private:
    QTcpServer server_;
    QTcpSocket* socket_ = nullptr;
    QByteArray received_;
};

// Read replies in order; the last one repeats.
ScriptedRelayHost::Handler reads(std::vector<std::string> bodies,
                                 std::function<void(const httplib::Request&)> onWrite = {}) {
    // The handler is copied and called from the host's threads, so the position is shared by all
    // copies and advanced atomically.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [=](const httplib::Request& request, httplib::Response& response) {
        if (request.path.ends_with("/write")) {
            // Runs on a thread of the host, so a callback that touches the test's data needs a
            // lock.
            if (onWrite)
                onWrite(request);
            response.set_content("{}", "application/json");
            return;
        }
        // With three bodies the requests get the indexes 0, 1, 2, 2 and so on. `bodies` must not
        // be empty, since the subtraction would wrap around.
        const std::size_t index = std::min<std::size_t>((*next)++, bodies.size() - 1);
        // A bridge asks again as soon as it has a reply, so the repeated last body is delayed to
        // keep the two from looping at full speed.
        if (index == bodies.size() - 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        response.set_content(bodies[index], "application/json");
    };
}

TEST_F(RelayClient, ABridgeDeliversReadsInOrderAndEndsWhenTheRemoteSideCloses) {
    LocalServer ssh;
    // The first chunk is empty but not closed, which must not end the bridge. The other two decode
    // to `hel` and `lo`, and the last one brings data together with the end, so `hello` arrives
    // only if that data is sent before the bridge stops.
    host.handle(reads({R"({"data":"","closed":false})", R"({"data":"aGVs","closed":false})",
                       R"({"data":"bG8=","closed":true})"}));
    std::exception_ptr failure =
        failureOf(RemoteAccessSSHConnection::run(channel, http, ssh.port(), running));
    EXPECT_EQ(describe(failure), "");
    ASSERT_TRUE(testing::processEventsUntil([&] { return ssh.received().size() == 5; }));
    EXPECT_EQ(ssh.received(), "hello");
    EXPECT_EQ(host.requestsTo("/read").size(), 3u);
}

TEST_F(RelayClient, ABridgeFailsOnANonCanonicalChunk) {
    LocalServer ssh;
    // The chunk is `hi` without its padding. Decoding fails before anything is sent on, so the
    // server side stays empty, and the bridge reports the failure of the reading direction.
    host.handle(reads({R"({"data":"aGk","closed":false})"}));
    EXPECT_EQ(
        describe(failureOf(RemoteAccessSSHConnection::run(channel, http, ssh.port(), running))),
        text(RemoteAccessError::Case::invalidResponse));
    EXPECT_EQ(ssh.received(), "");
}

TEST_F(RelayClient, ABridgeWritesWhatTheServerSendsAndEndsWithIt) {
    LocalServer ssh;
    // `written` is filled on a thread of the host and read by the test's own thread.
    std::mutex mutex;
    std::string written;
    host.handle(reads({R"({"data":"","closed":false})"}, [&](const httplib::Request& request) {
        std::lock_guard lock(mutex);
        written += request.body;
    }));
    bool done = false;
    std::exception_ptr failure;
    // Started without waiting for its end, because the test has to play the server while the
    // bridge runs.
    testing::collectVoid(RemoteAccessSSHConnection::run(channel, http, ssh.port(), running),
                         &failure, &done);
    ASSERT_TRUE(testing::processEventsUntil([&] { return ssh.socket() != nullptr; }));
    ssh.socket()->write("SSH-2.0-Test\r\n");
    ASSERT_TRUE(testing::processEventsUntil([&] {
        std::lock_guard lock(mutex);
        return written == "SSH-2.0-Test\r\n";
    }));
    // The relay side stays open with empty reads, so it is the server that ends the bridge. The
    // sending direction leaves its loop through an exception, and the expected result is therefore
    // the `closed` error and not a plain return.
    ssh.socket()->close();
    ASSERT_TRUE(testing::processEventsUntil([&] { return done; }));
    EXPECT_EQ(describe(failure), text(RemoteAccessError::Case::closed));
}

TEST_F(RelayClient, ABridgeWithoutAServerFailsToConnect) {
    QTcpServer closed;
    // Listening for a moment yields a port that was free just now; after `close` nothing accepts
    // connections on it.
    closed.listen(QHostAddress::LocalHost);
    const std::uint16_t port = closed.serverPort();
    closed.close();
    std::exception_ptr failure =
        failureOf(RemoteAccessSSHConnection::run(channel, http, port, running));
    // The text depends on how the system refuses the connection, so it just has to be there. The
    // local connection is made before either direction starts, which is why the host sees no
    // request.
    EXPECT_NE(describe(failure), "");
    EXPECT_TRUE(host.requests().empty());
}

}  // namespace
}  // namespace zellori
