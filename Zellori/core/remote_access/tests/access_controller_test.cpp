// The access controller against a scripted relay host, a local stand-in for the SSH server, a
// real keyring, and authorized_keys in a temporary home: enabling, waiting for the owner,
// installing the key, the relay's failures, disabling, and the owner's side.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <nlohmann/json.hpp>

#include "Zellori/core/remote_access/access_controller.h"
#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/authorized_key.h"
#include "Zellori/core/remote_access/owner_approvals.h"
#include "testing/scripted_relay_host.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::processEventsUntil;
using testing::ScriptedRelayHost;

const std::string hostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKnKaT97GZs3hCiTq+4eQ7DDvZcd3aioEQH9rIvHuhpd";
const std::string otherHostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIATg+gTWPQafImvBiBkZzYyLD45oNLkfQDF70KsoBLEY";
const std::string clientKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGIwlk5m+L/KGlhFAAALO5/Irb2ropyggZ16i4tR3FLg";
// The tests need no more than a well-formed key that differs from `clientKey`, so the second host
// key serves again. It has to be declared above, as these constants are initialised in order.
const std::string otherClientKey = otherHostKey;

QString text(RemoteAccessError::Case errorCase) {
    return RemoteAccessError(errorCase).description();
}

// The relay host's side of one device, scripted: statuses advance as the owner would decide,
// and the test can hold or change any answer.
class FakeRelay {
public:
    // All that a test can script or look at. It is guarded by the relay's mutex and reached
    // through `with` and `state`, since the host's threads change it while the test runs.
    struct State {
        std::string id, secret;
        std::string status = "none";
        // Goes up with every step of the device: 1 after enrolling, 2 after approval, 3 after
        // activation and 4 after disabling. The `expectedVersion` values in the tests follow from
        // this count.
        int version = 0;
        bool allowChat = false;
        bool sendClientKey = true;
        std::string clientKey = zellori::clientKey;  // the one an approval carries
        std::string enrolledStatus = "pending";
        int pendingPolls = 1;  // status answers that stay pending before approval
        int failEnrolls = 0;   // enroll requests answered 503 first
        bool holdStatus = false;
        std::vector<std::string> channels;
        int pollStatus = 200;
        int polls = 0;
        // A close answered 200 ends the channel: it is never listed again.
        bool holdClose = false;
        int closeStatus = 200;
        std::vector<std::string> closes;  // the channel of every close request
        // A status request answered with this status and body, unless 200.
        int statusCode = 200;
        std::string statusBody;
    };

    explicit FakeRelay(ScriptedRelayHost& host) {
        // The relay takes over the host's one handler. A test that sets a handler of its own, as
        // the one for the owner's side does, switches this relay off.
        host.handle([this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        });
    }

    template <typename F>
    auto with(F change) {
        // `change` runs with the mutex held and its result is passed on. It must not call `state`
        // or `with` itself, because the mutex is not recursive and the thread would wait for
        // itself.
        std::lock_guard lock(mutex_);
        return change(state_);
    }
    State state() {
        // Returns a copy, so the fields a test reads from one call belong to the same moment.
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    // The reply shared by enrolling, status, activation and disabling; the caller holds the mutex.
    // The matching code is there only while the device is pending and the client key only once it
    // is approved, so a client gets each in the phase that needs it.
    json record() const {
        json reply = {{"id", state_.id},
                      {"version", state_.version},
                      {"status", state_.status},
                      {"hostKey", hostKey},
                      {"allowChat", state_.allowChat}};
        if (state_.status == "pending")
            reply["matchingCode"] = "0A1B2C3D4E";
        if (state_.status == "approved" && state_.sendClientKey)
            reply["clientPublicKey"] = state_.clientKey;
        return reply;
    }

    // Plays the host's part for each request, on one of the host's threads. Enrolling, status,
    // activation and disabling change the state and end in `record` at the bottom, while the
    // channel requests answer and return on their own. The lock is a `unique_lock` because the
    // waits have to release it.
    void answer(const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        const std::string& path = request.path;
        if (path == "/mac-access/enroll") {
            json body = json::parse(request.body);
            // Answered before the identity is taken over, so the retry meets a relay that does not
            // know the device yet.
            if (state_.failEnrolls > 0) {
                --state_.failEnrolls;
                response.status = 503;
                return;
            }
            // An id that is already known leaves status and version alone, so enrolling twice with
            // the same identity has no further effect. A new id starts the device over at version
            // 1.
            if (state_.id != body["id"]) {
                state_.id = body["id"];
                state_.secret = body["secret"];
                state_.status = state_.enrolledStatus;
                state_.version = 1;
            }
        } else if (path.ends_with("/status")) {
            // The lock is given up for each pause, as the test could otherwise not change
            // `holdStatus`. The answer is put together after the wait, so it shows the state at
            // the release and not at the arrival of the request.
            while (state_.holdStatus) {
                lock.unlock();
                std::this_thread::sleep_for(10ms);
                lock.lock();
            }
            // Comes before the count of pending answers, so refused requests do not use it up.
            if (state_.statusCode != 200) {
                response.status = state_.statusCode;
                response.set_content(state_.statusBody, "application/json");
                return;
            }
            // With `pendingPolls` at 1 the first request compares 1 and stays pending, leaving 0;
            // the second compares 0 and turns the device to approved. The counter is left alone in
            // any other status.
            if (state_.status == "pending" && state_.pendingPolls-- <= 0) {
                state_.status = "approved";
                ++state_.version;
            }
        } else if (path.ends_with("/activate")) {
            state_.status = "active";
            ++state_.version;
        } else if (path.ends_with("/disable")) {
            state_.status = "revoked";
            ++state_.version;
        } else if (path.ends_with("/channels")) {
            ++state_.polls;
            if (state_.pollStatus != 200) {
                response.status = state_.pollStatus;
                return;
            }
            // The list is fixed before the pause. A channel closed during those 100 ms is still in
            // this answer, and the client has to cope with such a late list.
            json list = {{"channels", state_.channels}};
            lock.unlock();
            std::this_thread::sleep_for(100ms);
            response.set_content(list.dump(), "application/json");
            return;
        } else if (path.ends_with("/read")) {
            // Nothing to read, but not closed either, so a bridge stays open until its server ends
            // it or the controller stops it. The pause stands for a held read and limits how often
            // the bridge asks.
            lock.unlock();
            std::this_thread::sleep_for(200ms);
            response.set_content(R"({"data":"","closed":false})", "application/json");
            return;
        } else if (path.ends_with("/close")) {
            // `/close` has 6 characters and the channel id before it 32, so the id begins 38
            // characters before the end.
            const std::string channel = path.substr(path.size() - 38, 32);
            // Noted before the wait below, so a test can see that a close was sent while its
            // answer is still held.
            state_.closes.push_back(channel);
            while (state_.holdClose) {
                lock.unlock();
                std::this_thread::sleep_for(10ms);
                lock.lock();
            }
            // Read after the wait, so a status that the test sets together with the release
            // applies to the held request too.
            response.status = state_.closeStatus;
            if (state_.closeStatus == 200)
                std::erase(state_.channels, channel);
            response.set_content("{}", "application/json");
            return;
        } else if (path.ends_with("/write")) {
            response.set_content("{}", "application/json");
            return;
        } else {
            response.status = 404;
            return;
        }
        response.set_content(record().dump(), "application/json");
    }

    std::mutex mutex_;
    State state_;
};

// Takes connections and keeps them, as an SSH server waiting for its client would.
class SSHStandIn {
public:
    SSHStandIn() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // Takes every connection that is waiting, not just the one that raised the signal.
            while (QTcpSocket* connection = server_.nextPendingConnection())
                connections_.push_back(connection);
        });
    }
    std::uint16_t port() const { return server_.serverPort(); }
    // Counts all connections since the start, including the controller's probes and those that
    // have ended, so it does not go down. Tests therefore compare it with an earlier value.
    int accepted() const { return int(connections_.size()); }
    // Stops taking new connections; those already accepted stay open.
    void close() { server_.close(); }
    // Ends the connection accepted last, as the server does when its session ends.
    void endLatest() { connections_.back()->disconnectFromHost(); }

private:
    QTcpServer server_;
    std::vector<QTcpSocket*> connections_;  // owned by the server
};

class AccessController : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from `SetUp`, so the key file is written only for root, and the test
        // body does not run for other users.
        if (geteuid() != 0)
            GTEST_SKIP() << "the host key file must belong to root";
        writeHostKey(hostKey);
    }

    void TearDown() override { testing::settle(); }

    void writeHostKey(const std::string& key) {
        // Opening the stream truncates the file, so a second call replaces the key instead of
        // adding one.
        std::ofstream(hostKeyFile) << key << " root@test\n";
    }

    RemoteAccessConfiguration configuration() {
        RemoteAccessConfiguration c;
        c.origin = host.origin();
        c.keychain = keychain;
        c.home = QString::fromStdString(home.path().string());
        c.sshPort = ssh.port();
        c.hostKeyPath = hostKeyFile.string();
        // The control character in the middle has to be dropped, which is why the tests expect the
        // enrolled name `TestMac`.
        c.computerName = [] { return QStringLiteral("Test\aMac"); };
        c.pendingInterval = 50ms;
        // Shortens the real wait. The status text speaks of 30 seconds all the same, so a test can
        // look for that text without waiting so long.
        c.setupRetryDelay = 200ms;
        return c;
    }

    std::optional<RemoteAccessLocalEnrollment> stored() {
        auto loaded = testing::finish(RemoteAccessLocalEnrollment::load(keychain)).value;
        // A failed load, which holds a text instead of a record, and an absent record both come
        // out as `nullopt`. Callers that go on to use the record have to know that it exists.
        if (!loaded || std::holds_alternative<QString>(*loaded))
            return std::nullopt;
        return std::get<std::optional<RemoteAccessLocalEnrollment>>(*loaded);
    }

    void store(const RemoteAccessLocalEnrollment& enrollment) {
        // A fatal assertion in a helper returns from the helper alone, so the calling test would
        // go on after a failed save. The result of `save` is empty when it succeeded.
        ASSERT_FALSE(testing::finish(enrollment.save(keychain)).value.value());
    }

    std::string authorizedKeys() {
        return testing::readText(home.path() / ".ssh" / "authorized_keys");
    }

    bool waitForStatus(RemoteAccessController& controller, const QString& status,
                       std::chrono::milliseconds limit = 20s) {
        // On a timeout the status and error reached instead go into the test's output. A status
        // that lasts a short time can be missed between two looks, so tests for such texts collect
        // them from `statusChanged`.
        bool reached = processEventsUntil([&] { return controller.status() == status; }, limit);
        if (!reached)
            ADD_FAILURE() << "status is \"" << controller.status().toStdString() << "\", error \""
                          << controller.error().toStdString() << "\"";
        return reached;
    }

    // Enables and waits until the relay polls.
    void connect(RemoteAccessController& controller) {
        controller.enable();
        ASSERT_TRUE(waitForStatus(controller, connected));
    }

    const QString connected = QStringLiteral("Connected over HTTPS. SSH access is owner-approved.");
    const QString offline = QStringLiteral("Offline — reconnecting without replaying commands.");
    testing::TemporaryDirectory home;
    testing::TemporaryDirectory files;
    std::filesystem::path hostKeyFile = files.path() / "ssh_host_ed25519_key.pub";
    // A keyring account of its own per test: the items of one test never meet another's.
    RemoteAccessDeviceKeychain keychain{QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                        QStringLiteral(".relay.test")};
    ScriptedRelayHost host;
    // Sets the handler of `host` while it is being built, so it has to be declared after it.
    FakeRelay relay{host};
    SSHStandIn ssh;
};

TEST_F(AccessController, EnablingWaitsForTheOwnerInstallsTheKeyAndConnects) {
    RemoteAccessController controller(configuration());
    QStringList statuses;
    QStringList codes;
    QObject::connect(&controller, &RemoteAccessController::statusChanged,
                     [&] { statuses << controller.status(); });
    QObject::connect(&controller, &RemoteAccessController::matchingCodeChanged,
                     [&] { codes << controller.matchingCode(); });
    controller.enable();
    controller.enable();  // ignored while busy
    // Calls `enable` for a third time. The single enroll request counted below shows that the two
    // extra calls started nothing.
    connect(controller);

    EXPECT_TRUE(controller.enabled());
    EXPECT_TRUE(controller.error().isEmpty());
    EXPECT_EQ(host.requestsTo("/mac-access/enroll").size(), 1u);
    EXPECT_TRUE(
        statuses.contains(QStringLiteral("Waiting for owner approval on the owner's computer. "
                                         "Matching code expires after 10 minutes.")));
    // Two changes in this order: the code appears while the device is pending and is cleared once
    // it is no longer needed.
    EXPECT_EQ(codes, (QStringList{QStringLiteral("0A1B2C3D4E"), QString()}));
    std::optional<RemoteAccessLocalEnrollment> record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->clientKey, clientKey);
    EXPECT_EQ(record->name, "TestMac");
    EXPECT_TRUE(record->enabled);
    EXPECT_EQ(record->identity.id, relay.state().id);
    EXPECT_NE(
        authorizedKeys().find(RemoteAccessAuthorizedKey::line(record->identity.id, clientKey)),
        std::string::npos);
    json enroll = json::parse(host.requestsTo("/mac-access/enroll")[0].body);
    EXPECT_EQ(enroll["hostKey"], hostKey);
    EXPECT_EQ(enroll["user"], RemoteAccessLocalEnrollment::currentUser());
    auto activate = host.requestsTo("/activate");
    ASSERT_EQ(activate.size(), 1u);
    // Enrolling gave version 1 and the approval version 2, so the activation has to name 2. It
    // also repeats the host key, which ties the approval to this server.
    EXPECT_EQ(activate[0].body, R"({"expectedVersion":2,"hostKey":")" + hostKey + "\"}");

    controller.disable();
    ASSERT_TRUE(waitForStatus(controller, QStringLiteral("Access is off.")));
    // The status text alone does not say that the operation is over, so the test also waits for
    // `busy` before it reads what disabling has left behind.
    processEventsUntil([&] { return !controller.busy(); });
    EXPECT_FALSE(controller.enabled());
    EXPECT_EQ(relay.state().status, "revoked");
    EXPECT_EQ(authorizedKeys(), "");
    record = stored();
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->clientKey);
    EXPECT_FALSE(record->enabled);
    EXPECT_EQ(record->revocationPending, false);
    // The activation raised the version from 2 to 3, and the disabling names the version that is
    // current by then.
    EXPECT_EQ(host.requestsTo("/disable")[0].body, R"({"expectedVersion":3})");
}

TEST_F(AccessController, AnUnfinishedDisableBlocksEnablingAndIsFinishedAtStart) {
    RemoteAccessLocalEnrollment previous;
    previous.identity = RemoteAccessIdentity::make();
    previous.hostKey = hostKey;
    previous.name = "Mac";
    previous.user = RemoteAccessLocalEnrollment::currentUser();
    // The record of a device that was switched off locally, while the host was not told yet. The
    // relay below still has it as active.
    previous.revocationPending = true;
    store(previous);
    relay.with([&](FakeRelay::State& s) {
        s.id = previous.identity.id;
        s.status = "active";
        s.version = 4;
    });
    {
        RemoteAccessController controller(configuration());
        controller.enable();
        ASSERT_TRUE(waitForStatus(
            controller,
            QStringLiteral("Access is off. Enable the SSH server for your user, then retry.")));
        EXPECT_EQ(controller.error(), QStringLiteral("Finish disabling the previous enrollment "
                                                     "before enabling a new one."));
        EXPECT_TRUE(processEventsUntil([&] { return !controller.busy(); }));
        // The refusal rests on the stored record alone: not a single request is sent.
        EXPECT_TRUE(host.requests().empty());
    }
    // A second controller on the same keychain and home stands for the next start of the app.
    RemoteAccessController controller(configuration());
    controller.resume();
    ASSERT_TRUE(waitForStatus(controller, QStringLiteral("Access is off.")));
    // The record stored above sets no version, so the 4 has to come from the relay's answer to a
    // status request.
    EXPECT_EQ(host.requestsTo("/disable")[0].body, R"({"expectedVersion":4})");
    EXPECT_EQ(stored()->revocationPending, false);
    // The finished record keeps its identity; just the pending mark is taken away.
    EXPECT_EQ(stored()->identity, previous.identity);
}

TEST_F(AccessController, DisablingWhileWaitingForTheOwnerDropsTheLateReply) {
    // Enough pending answers that the approval cannot come before the test asks for it.
    relay.with([](FakeRelay::State& s) { s.pendingPolls = 1000; });
    RemoteAccessController controller(configuration());
    controller.enable();
    ASSERT_TRUE(processEventsUntil([&] { return !controller.matchingCode().isEmpty(); }));
    relay.with([](FakeRelay::State& s) { s.holdStatus = true; });
    // Counted after the hold was set, so the next request beyond this number is sure to be held by
    // the relay.
    const std::size_t before = host.requestsTo("/status").size();
    ASSERT_TRUE(processEventsUntil([&] { return host.requestsTo("/status").size() > before; }));
    controller.disable();
    // Checked without running the event loop, so `disable` itself has to clear the code at once.
    EXPECT_EQ(controller.matchingCode(), QString());
    relay.with([](FakeRelay::State& s) {
        s.holdStatus = false;
        s.pendingPolls = 0;  // the held answer would now say "approved"
    });
    ASSERT_TRUE(waitForStatus(controller, QStringLiteral("Access is off.")));
    EXPECT_FALSE(controller.enabled());
    // The held answer arrives after disabling began. Had it been used, there would be an
    // activation request here and a line in `authorized_keys`.
    EXPECT_TRUE(host.requestsTo("/activate").empty());
    EXPECT_EQ(authorizedKeys(), "");
}

TEST_F(AccessController, AnApprovalWithoutTheKeyIsAskedAgainAtOnce) {
    relay.with([](FakeRelay::State& s) {
        // The device is approved as soon as it enrolls, so the pending phase with its pauses is
        // left out.
        s.enrolledStatus = "approved";
        s.sendClientKey = false;
    });
    RemoteAccessConfiguration slow = configuration();
    slow.pendingInterval = 1h;  // a pause anywhere here would never end within the test
    RemoteAccessController controller(slow);
    controller.enable();
    // Three status requests can be reached only if the controller repeats them without the
    // interval of one hour.
    ASSERT_TRUE(processEventsUntil([&] { return host.requestsTo("/status").size() >= 3; }, 20s))
        << controller.status().toStdString();
    relay.with([](FakeRelay::State& s) { s.sendClientKey = true; });
    ASSERT_TRUE(waitForStatus(controller, connected));
}

// A relay host that approves the device again with another key (it was taken over, or is
// mistaken) gets nothing in: the key is refused before it is saved, and disabling leaves no line
// of the device behind.
TEST_F(AccessController, AnotherKeyForTheDeviceIsRefusedAndDisablingLeavesNoLineOfIt) {
    std::string id;
    {
        RemoteAccessController controller(configuration());
        connect(controller);
        // Kept for the checks below, because the controller that enrolled the device is gone after
        // this block.
        id = stored()->identity.id;
    }
    const std::string installed = RemoteAccessAuthorizedKey::line(id, clientKey) + "\n";
    // The file holds this line and nothing else, which lets the later comparison notice an added
    // line as well as a changed one.
    ASSERT_EQ(authorizedKeys(), installed);
    // Puts the device back to approved with a different key, so the resumed controller has to
    // decide about a key while it already has one.
    relay.with([](FakeRelay::State& s) {
        s.status = "approved";
        s.clientKey = otherClientKey;
    });
    RemoteAccessController controller(configuration());
    controller.resume();
    ASSERT_TRUE(processEventsUntil([&] { return !controller.error().isEmpty(); }));
    EXPECT_EQ(controller.error(), QStringLiteral("The relay host sent another SSH key for this "
                                                 "device; it was not installed. Disable access "
                                                 "and enroll again."));
    EXPECT_EQ(stored()->clientKey, clientKey);
    EXPECT_EQ(authorizedKeys(), installed);
    // This one request is from the first enrollment. No second activation follows, so the relay is
    // not told that the other key was accepted.
    EXPECT_EQ(host.requestsTo("/activate").size(), 1u);

    controller.disable();
    ASSERT_TRUE(waitForStatus(controller, QStringLiteral("Access is off.")));
    // Searched for by the device's marker and not by the key, so a line with either key would be
    // found.
    EXPECT_EQ(authorizedKeys().find("zellori-device-" + id), std::string::npos) << authorizedKeys();
    EXPECT_FALSE(stored()->clientKey);
}

TEST_F(AccessController, ChatUseKeepsACredentialThatIsAlreadyStored) {
    const QByteArray existing(64, 'f');
    // Saved before the pairing starts, so the controller meets a credential that it did not store.
    // It has to be unchanged afterwards, although the approval allows chat.
    ASSERT_FALSE(
        testing::finish(keychain.save(existing, RemoteAccessDeviceKeychain::chatService, false))
            .value.value());
    relay.with([](FakeRelay::State& s) { s.allowChat = true; });
    RemoteAccessController controller(configuration());
    connect(controller);
    auto read = testing::finish(keychain.read(RemoteAccessDeviceKeychain::chatService)).value;
    EXPECT_EQ(std::get<std::optional<QByteArray>>(*read), existing);
}

TEST_F(AccessController, ChatUseStoresTheSecretWhenNoCredentialIsThere) {
    relay.with([](FakeRelay::State& s) { s.allowChat = true; });
    RemoteAccessController controller(configuration());
    connect(controller);
    auto read = testing::finish(keychain.read(RemoteAccessDeviceKeychain::chatService)).value;
    // The relay's copy of the secret came with the enroll request, so this compares the stored
    // credential with what the controller really sent.
    EXPECT_EQ(std::get<std::optional<QByteArray>>(*read),
              QByteArray::fromStdString(relay.state().secret));
    // Disabling removes the credential this pairing stored.
    controller.disable();
    ASSERT_TRUE(waitForStatus(controller, QStringLiteral("Access is off.")));
    read = testing::finish(keychain.read(RemoteAccessDeviceKeychain::chatService)).value;
    EXPECT_EQ(std::get<std::optional<QByteArray>>(*read), std::nullopt);
}

TEST_F(AccessController, AFailedEnrollIsRetriedWithTheSameIdentity) {
    // The first enroll request is answered 503 and the second one is accepted.
    relay.with([](FakeRelay::State& s) { s.failEnrolls = 1; });
    RemoteAccessController controller(configuration());
    QStringList statuses;
    QObject::connect(&controller, &RemoteAccessController::statusChanged,
                     [&] { statuses << controller.status(); });
    connect(controller);
    // The text is looked up in the collected list because the status moves on after the configured
    // 200 ms.
    EXPECT_TRUE(statuses.contains(QStringLiteral(
        "Not connected — retrying setup in 30 seconds. You can disable access below.")));
    auto enrolls = host.requestsTo("/mac-access/enroll");
    ASSERT_EQ(enrolls.size(), 2u);
    // Equal ids show that the retry did not make a new identity. Otherwise an enroll request whose
    // reply was lost could leave a second device at the host.
    EXPECT_EQ(json::parse(enrolls[0].body)["id"], json::parse(enrolls[1].body)["id"]);
}

TEST_F(AccessController, ARevokedGrantEndsTheRelayAndKeepsTheIdentity) {
    RemoteAccessController controller(configuration());
    connect(controller);
    const RemoteAccessIdentity identity = stored()->identity;
    // The relay withdraws the grant while the controller is connected. The next poll is refused
    // with 403, the status that the relay client reports as a missing permission.
    relay.with([](FakeRelay::State& s) {
        s.status = "revoked";
        s.pollStatus = 403;
    });
    ASSERT_TRUE(waitForStatus(controller, QStringLiteral("Access revoked.")));
    EXPECT_FALSE(controller.enabled());
    std::optional<RemoteAccessLocalEnrollment> record = stored();
    ASSERT_TRUE(record);
    // Identity and name stay in the record, while the key is taken out of both the record and
    // `authorized_keys`.
    EXPECT_EQ(record->identity, identity);
    EXPECT_EQ(record->name, "TestMac");
    EXPECT_FALSE(record->enabled);
    EXPECT_FALSE(record->clientKey);
    EXPECT_EQ(authorizedKeys(), "");
    // Enabling again makes a new identity.
    controller.enable();
    ASSERT_TRUE(
        processEventsUntil([&] { return host.requestsTo("/mac-access/enroll").size() == 2; }));
    EXPECT_NE(json::parse(host.requestsTo("/mac-access/enroll")[1].body)["id"], identity.id);
}

TEST_F(AccessController, ANinthBridgeFailsTheCycleAndTheRelayReconnects) {
    std::vector<std::string> eight;
    // Eight ids of one repeated digit each, the longest list that a poll reply may have.
    for (char c = '1'; c <= '8'; ++c)
        eight.push_back(std::string(32, c));
    relay.with([&](FakeRelay::State& s) { s.channels = eight; });
    RemoteAccessController controller(configuration());
    connect(controller);
    ASSERT_TRUE(processEventsUntil([&] { return controller.relay().channelCount() == 8; }));
    ASSERT_TRUE(processEventsUntil([&] { return ssh.accepted() >= 9; }));  // the probe too

    QStringList statuses;
    QObject::connect(&controller, &RemoteAccessController::statusChanged,
                     [&] { statuses << controller.status(); });
    // Nine channels exceed the limit for a poll reply, so the whole list is refused as invalid,
    // and the cycle ends together with the eight bridges that were running.
    relay.with([&](FakeRelay::State& s) { s.channels.push_back(std::string(32, '9')); });
    ASSERT_TRUE(processEventsUntil([&] { return statuses.contains(offline); }));
    EXPECT_EQ(controller.error(), text(RemoteAccessError::Case::invalidResponse));
    // None of the bridges runs any more, but all eight channels are remembered as ended. The next
    // cycle needs this to recognise them when the host lists them again.
    EXPECT_EQ(controller.relay().channelCount(), 0u);
    EXPECT_EQ(controller.relay().endedCount(), 8u);
    // The host still lists the eight: their clients are in the middle of their sessions, so no
    // new SSH connection is joined to them; the new cycle closes them instead. Only its probe
    // connects, and a channel never seen before gets its bridge.
    const int accepted = ssh.accepted();
    // Takes the ninth channel away, so the list is valid again and the controller can recover.
    relay.with([&](FakeRelay::State& s) { s.channels = eight; });
    ASSERT_TRUE(waitForStatus(controller, connected));
    EXPECT_TRUE(controller.error().isEmpty());
    // The relay drops a channel when it answers a close with 200, so an empty list means that all
    // eight were closed.
    ASSERT_TRUE(processEventsUntil([&] { return relay.state().channels.empty(); }));
    // A poll answered before a close may list its channel once more: it is closed again.
    const std::vector<std::string> closes = relay.state().closes;
    // Compared as sets because a channel may have been closed twice and the order does not matter.
    EXPECT_EQ(std::set(closes.begin(), closes.end()), std::set(eight.begin(), eight.end()));
    // Forgotten once a poll leaves them out, and never bridged.
    ASSERT_TRUE(processEventsUntil([&] {
        return controller.relay().channelCount() == 0 && controller.relay().endedCount() == 0;
    }));
    const int polls = relay.state().polls;
    // The first of the two polls may have been under way already, so the second one is sure to
    // have been sent after the lists were cleared.
    ASSERT_TRUE(processEventsUntil([&] { return relay.state().polls >= polls + 2; }));
    EXPECT_EQ(controller.relay().channelCount(), 0u);
    // One connection more than before, the probe of the new cycle; a bridge to one of the old
    // channels would have added another.
    EXPECT_EQ(ssh.accepted(), accepted + 1);
    relay.with([&](FakeRelay::State& s) { s.channels = {std::string(32, 'a')}; });
    ASSERT_TRUE(processEventsUntil([&] { return controller.relay().channelCount() == 1; }));
    // The probe and the bridge of the new channel make two.
    EXPECT_EQ(ssh.accepted(), accepted + 2);
}

TEST_F(AccessController, AnEndedBridgeIsClosedUntilTheHostConfirmsAndNeverBridgedAgain) {
    RemoteAccessController controller(configuration());
    connect(controller);
    const int accepted = ssh.accepted();
    const std::string channel(32, 'c');
    // The channel appears with its close already held, so the test can watch the time between the
    // request and its answer.
    relay.with([&](FakeRelay::State& s) {
        s.channels = {channel};
        s.holdClose = true;
    });
    // With the controller connected already, the one additional connection is the bridge of this
    // channel.
    ASSERT_TRUE(processEventsUntil([&] { return ssh.accepted() == accepted + 1; }));
    // The SSH server ends the session: the bridge ends and its channel is closed.
    ssh.endLatest();
    ASSERT_TRUE(processEventsUntil([&] { return relay.state().closes.size() == 1; }));
    // While the close is on the way the host lists the channel still: it keeps its place and
    // starts nothing.
    int polls = relay.state().polls;
    // Two polls list the channel again while the close is unanswered. The count of one below shows
    // that it is neither bridged a second time nor dropped.
    ASSERT_TRUE(processEventsUntil([&] { return relay.state().polls >= polls + 2; }));
    EXPECT_EQ(controller.relay().channelCount(), 1u);

    // A refused close is sent again on a later poll, never a bridge.
    relay.with([](FakeRelay::State& s) {
        s.closeStatus = 503;
        s.holdClose = false;
    });
    // The held close counts as the first and is now answered 503; two more requests show that the
    // controller keeps trying.
    ASSERT_TRUE(processEventsUntil([&] { return relay.state().closes.size() >= 3; }));
    // The relay removes a channel only for a close that it answers with 200, so the refused ones
    // have left it in the list.
    EXPECT_EQ(relay.state().channels, std::vector{channel});

    relay.with([](FakeRelay::State& s) { s.closeStatus = 200; });
    ASSERT_TRUE(processEventsUntil([&] { return relay.state().channels.empty(); }));
    polls = relay.state().polls;
    ASSERT_TRUE(processEventsUntil([&] { return relay.state().polls >= polls + 2; }));
    EXPECT_EQ(controller.relay().channelCount(), 0u);
    EXPECT_EQ(controller.relay().endedCount(), 0u);
    // One connection in the whole test, although the ended channel was listed by many polls.
    EXPECT_EQ(ssh.accepted(), accepted + 1);
    EXPECT_EQ(controller.status(), connected);
}

TEST_F(AccessController, DisablingFinishesWhenTheHostNoLongerKnowsTheDevice) {
    struct Case {
        int status;
        std::string body;
        bool finishes;
    };
    // Only the host's own answer for an unknown device says that the grant is gone.
    const Case cases[] = {
        {404, R"({"error":"not found"})", false},
        {404, "", false},
        {503, R"({"error":"No device is enrolled with this id."})", false},
        {410, R"({"error":"No device is enrolled with this id."})", false},
        {404, R"({"error":"No device is enrolled with this id."})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        RemoteAccessConfiguration own = configuration();
        // A keyring account for each case, so the record left by one is not loaded by the next.
        own.keychain = RemoteAccessDeviceKeychain(
            QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".relay.test"));
        RemoteAccessLocalEnrollment previous;
        previous.identity = RemoteAccessIdentity::make();
        previous.hostKey = hostKey;
        previous.name = "Mac";
        previous.user = RemoteAccessLocalEnrollment::currentUser();
        // Stored as enabled and with a key, so disabling has local work to do as well as the
        // revocation at the host.
        previous.enabled = true;
        previous.clientKey = clientKey;
        ASSERT_FALSE(testing::finish(previous.save(own.keychain)).value.value());
        relay.with([&](FakeRelay::State& s) {
            // Resets the relay to its defaults before the refusal is set, because the cases share
            // one relay.
            s = {};
            s.statusCode = c.status;
            s.statusBody = c.body;
        });

        RemoteAccessController controller(own);
        // The controller is new and has not been resumed, so it has to take the device from the
        // stored record.
        controller.disable();
        ASSERT_TRUE(waitForStatus(
            controller, c.finishes
                            ? QStringLiteral("Access is off.")
                            : QStringLiteral("Local relay stopped. Retry to finish key removal and "
                                             "server revocation.")));
        ASSERT_TRUE(processEventsUntil([&] { return !controller.busy(); }));
        auto loaded = testing::finish(RemoteAccessLocalEnrollment::load(own.keychain)).value;
        ASSERT_TRUE(loaded);
        auto* record = std::get_if<std::optional<RemoteAccessLocalEnrollment>>(&*loaded);
        ASSERT_TRUE(record && *record);
        // An unfinished disabling stays marked as pending and keeps the key in the record, so a
        // retry knows what is left to do. Only the answer for an unknown device clears both.
        EXPECT_EQ((*record)->revocationPending, !c.finishes);
        EXPECT_EQ(bool((*record)->clientKey), !c.finishes);
        // The host's log runs on through all cases. The finishing case goes on to enable and
        // disable a device below, so it has to stay last, or its requests could turn up in this
        // check for a later case.
        EXPECT_TRUE(host.requestsTo("/disable").empty());
        if (!c.finishes)
            continue;
        EXPECT_TRUE(controller.error().isEmpty());
        // Enabling is no longer refused: a new identity enrolls.
        relay.with([](FakeRelay::State& s) { s.statusCode = 200; });
        controller.enable();
        ASSERT_TRUE(processEventsUntil([&] { return !controller.matchingCode().isEmpty(); }));
        EXPECT_NE(relay.state().id, previous.identity.id);
        controller.disable();
        ASSERT_TRUE(waitForStatus(controller, QStringLiteral("Access is off.")));
        ASSERT_TRUE(processEventsUntil([&] { return !controller.busy(); }));
    }
}

TEST_F(AccessController, WithoutTheSSHServerTheRelayBacksOff) {
    RemoteAccessController controller(configuration());
    connect(controller);
    // Closed before the relay starts to refuse polls, so the server is already away when the next
    // cycle looks for it.
    ssh.close();
    relay.with([](FakeRelay::State& s) { s.pollStatus = 503; });
    ASSERT_TRUE(waitForStatus(controller, offline));
    const int polls = relay.state().polls;
    // The next cycles' probes are refused: no poll is sent while the server is away.
    ASSERT_TRUE(processEventsUntil([&] { return host.requestsTo("/status").size() >= 4; }, 20s));
    EXPECT_EQ(relay.state().polls, polls);
    EXPECT_EQ(controller.status(), offline);
    EXPECT_FALSE(controller.error().isEmpty());
}

TEST_F(AccessController, AChangedHostKeyStopsTheRelay) {
    RemoteAccessController controller(configuration());
    connect(controller);
    writeHostKey(otherHostKey);
    // The failing poll breaks the connected cycle, as in the test above, and reconnecting then
    // meets the changed key file.
    relay.with([](FakeRelay::State& s) { s.pollStatus = 503; });
    ASSERT_TRUE(processEventsUntil([&] {
        return controller.error() ==
               QStringLiteral("SSH host key changed; disable and enroll again.");
    }));
}

TEST_F(AccessController, OwnerSideListsAndDecides) {
    RemoteAccessConfiguration c = configuration();
    std::vector<std::string> signedActions;
    c.signing = [&](std::string, std::string action,
                    QByteArray) -> QCoro::Task<RemoteAccessSetupAPI::Headers> {
        signedActions.push_back(action);
        co_return RemoteAccessSetupAPI::Headers{{"x-zellori-owner-time", "1"},
                                                {"x-zellori-owner-nonce", std::string(32, 'a')},
                                                {"x-zellori-owner-signature", "c2ln"}};
    };
    RemoteAccessOwnerApprovals approvals(c);
    // The keychain has no chat credential yet, so the first refresh ends with the message for a
    // computer that is not the owner's.
    approvals.refreshOwner();
    ASSERT_TRUE(processEventsUntil([&] { return !approvals.ownerBusy(); }));
    EXPECT_EQ(approvals.ownerMessage(), QStringLiteral("Review devices on the owner's computer."));

    ASSERT_FALSE(testing::finish(keychain.save(QByteArray(64, 'f'),
                                               RemoteAccessDeviceKeychain::chatService, false))
                     .value.value());
    const std::string device(32, 'd');
    // Replaces the handler of the fake relay, which has no owner endpoints and would answer 404.
    host.handle([&](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/mac-access/owner/pending") {
            // The extra pair of braces makes `devices` an array with one object in it. With one
            // pair less, nlohmann would build the object itself, and the list would not decode.
            response.set_content(json{{"devices",
                                       {{{"id", device},
                                         {"name", "Studio"},
                                         {"user", "ana"},
                                         {"version", 2},
                                         {"status", "pending"},
                                         {"hostKeyFingerprint", "SHA256:abc"}}}}}
                                     .dump(),
                                 "application/json");
        } else {
            response.set_content("{}", "application/json");
        }
    });
    approvals.refreshOwner();
    ASSERT_TRUE(processEventsUntil([&] { return !approvals.ownerBusy(); }));
    RemoteAccessOwnerDeviceModel& devices = *approvals.devices();
    ASSERT_EQ(devices.rowCount(), 1);
    EXPECT_EQ(devices.data(devices.index(0), RemoteAccessOwnerDeviceModel::NameRole),
              QStringLiteral("Studio"));
    EXPECT_TRUE(approvals.ownerMessage().isEmpty());

    approvals.ownerAction(QString::fromStdString(device), QStringLiteral("approve"),
                          QStringLiteral("0A1B2C3D4E"), true);
    ASSERT_TRUE(processEventsUntil([&] { return !approvals.ownerBusy(); }));
    EXPECT_EQ(approvals.ownerMessage(), QStringLiteral("Owner approved this device. The target "
                                                       "computer can now activate access."));
    // The version 2 was not passed to `ownerAction`; it comes from the list fetched before, which
    // is why the refresh has to come first.
    EXPECT_EQ(host.requestsTo("/approve")[0].body,
              R"({"allowChat":true,"expectedVersion":2,"matchingCode":"0A1B2C3D4E"})");
    approvals.ownerAction(QString::fromStdString(device), QStringLiteral("revoke"), {}, false);
    ASSERT_TRUE(processEventsUntil([&] { return !approvals.ownerBusy(); }));
    EXPECT_EQ(approvals.ownerMessage(), QStringLiteral("Access revoked."));
    // Two signatures for the two decisions; fetching the list did not ask for one.
    EXPECT_EQ(signedActions, (std::vector<std::string>{"approve", "revoke"}));
}

TEST(EnrolledName, DropsControlAndFormatCharactersAndIsCut) {
    EXPECT_EQ(RemoteAccessController::enrolledName(QStringLiteral("Ana's\aMac")), "Ana'sMac");
    // U+200B is a format character without width, so it is dropped although it is no control
    // character.
    EXPECT_EQ(RemoteAccessController::enrolledName(QString::fromUtf8("Mac\u200Bmini")), "Macmini");
    EXPECT_EQ(RemoteAccessController::enrolledName(QString()), "Computer");
    // Nothing is left after both characters are dropped, so the same fallback applies as for an
    // empty name.
    EXPECT_EQ(RemoteAccessController::enrolledName(QStringLiteral("\a\t")), "Computer");
    // 150 characters are cut to 100, the longest name that the owner's list accepts.
    EXPECT_EQ(RemoteAccessController::enrolledName(QString(150, QLatin1Char('x'))),
              std::string(100, 'x'));
    // Each of these characters takes two UTF-16 units, so 100 of them are 200 units. A cut at 100
    // units would leave 50, which shows that the limit counts whole characters.
    EXPECT_EQ(RemoteAccessController::enrolledName(QString::fromUtf8("😀").repeated(101)),
              QString::fromUtf8("😀").repeated(100).toStdString());
}

}  // namespace
}  // namespace zellori
