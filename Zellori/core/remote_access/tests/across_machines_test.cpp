// The app and its host on two machines: the app on 127.0.0.1; zellori-host and its relay's SSH
// listener on 127.0.0.2 behind nginx, which terminates TLS on 127.0.0.3 with the shipped site
// file and a certificate of a private authority installed in the system trust store, as an
// administrator installs one. Chat turns with a user's credential, pairing, SSH through the relay,
// and a host that crashes and comes back.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>

#include "Zellori/core/engines/chat_authentication.h"
#include "Zellori/core/engines/chat_host.h"
#include "Zellori/core/engines/remote_engine.h"
#include "Zellori/core/remote_access/access_controller.h"
#include "Zellori/core/remote_access/owner_approvals.h"
#include "testing/loopback_chat_host.h"
#include "testing/remote_access_rig.h"
#include "testing/scripted_relay_host.h"
#include "testing/tls_proxy.h"

namespace zellori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Finished;
using testing::processEventsUntil;

// The two status texts that the host restart test waits for through waitForStatus.
const QString connected = QStringLiteral("Connected over HTTPS. SSH access is owner-approved.");
const QString offline = QStringLiteral("Offline — reconnecting without replaying commands.");

// Each test gets a fresh fixture, so it has its own rig, its own list of turns run and keychain
// names made from a new random account. The trust store and the default host's keyring entry are
// shared with whatever runs next.
class AcrossMachines : public ::testing::Test {
protected:
    // The checks come before anything is started or written to the system. A skip or a failed
    // ASSERT here keeps the test body from running, but TearDown still runs, possibly with a null
    // rig.
    void SetUp() override {
        // An empty reason means the tool can be used; the first reason that is not empty skips the
        // test and becomes its message.
        for (const std::string& reason : {testing::RemoteAccessRig::unavailableReason(),
                                          testing::TlsProxy::unavailableReason()}) {
            if (!reason.empty())
                GTEST_SKIP() << reason;
        }
        // Only the variable's presence counts, so an empty value passes too.
        if (std::getenv("ZELLORI_TRUST_STORE_SANDBOX") == nullptr)
            GTEST_SKIP() << "needs a trust store of its own: run through "
                            "testing/with_trust_store.sh, as ctest does";
        rig = std::make_unique<testing::RemoteAccessRig>(
            testing::RemoteAccessRigPlaces{"127.0.0.2", "127.0.0.2", "127.0.0.3"});
        // Over plain HTTP the tests could pass without ever using the certificate or the proxy.
        ASSERT_EQ(rig->origin().scheme(), "https");

        // Nothing in the app is told about the authority: it is the system's to trust.
        fs::copy_file(rig->tlsProxy()->caFile(),
                      "/usr/local/share/ca-certificates/zellori-test-authority.crt",
                      fs::copy_options::overwrite_existing);
        // Copying the file changes nothing by itself: this program builds the system's bundle from
        // the .crt files in that folder. The copy overwrites because each test's SetUp installs
        // the authority again under the same name.
        Finished installed =
            testing::runProgram(QStringLiteral("/usr/sbin/update-ca-certificates"), {});
        ASSERT_EQ(installed.status, 0) << installed.error.toStdString();

        // The owner's credential has to be stored before a test builds its owner side on this
        // keychain. The target's keychain gets nothing here.
        ASSERT_FALSE(
            testing::finish(ownerKeychain.save(testing::ownerChatCredential,
                                               RemoteAccessDeviceKeychain::chatService, false))
                .value.value());
    }

    // Runs after the test's local objects are gone but before the fixture's members are destroyed,
    // so the rig still exists while things settle.
    void TearDown() override { testing::settle(); }

    Finished quickCommand() {
        const fs::path script = rig->folder() / "quick";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the script before ssh needs it. The $(id -un) is written out literally, so the shell
        // that runs the script fills in the user name.
        std::ofstream(script) << "echo \"ran as $(id -un)\"\n";
        return rig->ssh(script);
    }

    std::unique_ptr<testing::RemoteAccessRig> rig;
    // Declared before the keychains because their initializers use it, and members are initialized
    // in declaration order.
    const QString account = QUuid::createUuid().toString(QUuid::WithoutBraces);
    RemoteAccessDeviceKeychain targetKeychain{account + QStringLiteral(".target.relay.test")};
    RemoteAccessDeviceKeychain ownerKeychain{account + QStringLiteral(".owner.relay.test")};
};

TEST_F(AcrossMachines, AChatTurnRunsWithAUsersCredentialAndAWrongOneIsRefused) {
    if (localChatHostPort != 0)
        GTEST_SKIP() << "this build sends the local host's token, not the keyring's credential";
    // The app built for this host: the credential in the keyring goes to its origin alone.
    RemoteEngineConfiguration configuration;
    configuration.defaultOrigin = rig->origin();
    // The entry is named after the build's own default host, not the rig's address, although the
    // configuration above makes the rig's origin the default one.
    const RemoteAccessDeviceKeychain keyring(ChatAuthentication::defaultOrigin().host());
    const struct Case {
        const char* name;
        std::string credential;
        std::vector<QString> replies;
        std::optional<QString> error;
        // The rig's whole list so far, not this case's share: the refused case still expects the
        // one turn from the first case, which shows that it added none. The cases therefore depend
        // on their order.
        std::vector<std::string> turnsRun;
    } cases[] = {
        {"a user's credential",
         rig->addUser("alice"),
         {"heard: hello over TLS"},
         std::nullopt,
         {"hello over TLS"}},
        {"a credential the host never made",
         std::string(64, 'a'),
         {},
         QStringLiteral("This chat host needs its bearer token."),
         {"hello over TLS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(testing::finish(keyring.save(QByteArray::fromStdString(c.credential),
                                                  RemoteAccessDeviceKeychain::chatService, false))
                         .value.value());
        const QUuid chat = QUuid::createUuid();
        // Built after the save, with a new chat id, so neither case continues the other's
        // conversation.
        RemoteEngine engine(EngineKind::claude, chat, rig->origin(), nullptr, configuration);
        ASSERT_EQ(engine.start(EngineKind::claude, chat), std::nullopt);
        testing::StreamResult result =
            testing::runToEnd(engine.send(QStringLiteral("hello over TLS")));
        std::vector<QString> replies;
        for (const EngineEvent& event : result.events) {
            if (const auto* text = std::get_if<AssistantText>(&event))
                replies.push_back(text->text);
        }
        EXPECT_EQ(replies, c.replies) << rig->diagnostics();
        // Compares presence and text together: an unexpected error fails the first case, and a
        // missing one fails the second.
        EXPECT_EQ(result.error ? std::optional(result.error->description) : std::nullopt, c.error);
        EXPECT_EQ(rig->turnsRun(), c.turnsRun);
    }
}

TEST_F(AcrossMachines, TheProxyPassesAPagesOriginOnAndTheHostRefusesIt) {
    // A page in a browser posting a turn with a credential it somehow has: nginx must not hide
    // where it comes from.
    QNetworkAccessManager network;
    QNetworkRequest request(
        ChatAuthentication::endpoint(rig->origin(), QStringLiteral("chat/turn")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The credential is a real user's, so the refusal below can't be put down to a bad token.
    request.setRawHeader("Authorization",
                         "Bearer " + QByteArray::fromStdString(rig->addUser("bob")));
    request.setRawHeader("Origin", "https://pages.example.org");
    const QUuid chat = QUuid::createUuid();
    std::unique_ptr<QNetworkReply> reply(network.post(
        request, QByteArray::fromStdString(R"({"engine":"claude","threadId":")" +
                                           chat.toString(QUuid::WithoutBraces).toStdString() +
                                           R"(","text":"hi"})")));
    ASSERT_TRUE(processEventsUntil([&] { return reply->isFinished(); }));
    // Without an HTTP response the attribute converts to 0, so a connection or TLS failure fails
    // here too and prints its error.
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 403)
        << reply->errorString().toStdString();
    EXPECT_EQ(reply->readAll().toStdString(),
              R"({"error":"This host does not answer web pages."})");
    EXPECT_TRUE(rig->turnsRun().empty());
}

TEST_F(AcrossMachines, TheOwnerApprovesAndAnSSHClientReachesThisComputerThroughTheRelay) {
    // One process plays both parts; separate keychains keep the target's secrets apart from the
    // owner's.
    RemoteAccessController target(rig->configuration(targetKeychain));
    RemoteAccessOwnerApprovals owner(rig->configuration(ownerKeychain));
    std::string problem;
    ASSERT_TRUE(rig->pair(target, owner, problem)) << problem << "\n" << rig->diagnostics();

    Finished command = quickCommand();
    EXPECT_EQ(command.status, 0) << command.error.toStdString() << "\n" << rig->diagnostics();
    EXPECT_EQ(command.output, "ran as root\n");
}

TEST_F(AcrossMachines, AHostKilledAndStartedAgainKeepsTheDeviceAndTheAppReconnectsByItself) {
    RemoteAccessController target(rig->configuration(targetKeychain));
    RemoteAccessOwnerApprovals owner(rig->configuration(ownerKeychain));
    std::string problem;
    ASSERT_TRUE(rig->pair(target, owner, problem)) << problem << "\n" << rig->diagnostics();
    owner.refreshOwner();
    // The refresh finishes through the event loop, so the device list is read only once the owner
    // is no longer busy.
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }));
    ASSERT_EQ(owner.devices()->rowCount(), 1) << owner.ownerMessage().toStdString();
    // A copy, since the later refresh may replace the list. The row count asserted above makes
    // index 0 valid.
    const RemoteAccessOwnerDevice before = owner.devices()->list()[0];

    rig->killHost();
    // Waiting for offline first matters: the status left from before the kill could otherwise
    // satisfy the wait for connected at once.
    ASSERT_TRUE(rig->waitForStatus(target, offline));
    rig->startHost(testing::RemoteAccessRig::HostData::kept);
    // Nothing is asked of the app: its relay finds the host again.
    ASSERT_TRUE(rig->waitForStatus(target, connected, 60s));

    owner.refreshOwner();
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }));
    ASSERT_EQ(owner.devices()->rowCount(), 1) << owner.ownerMessage().toStdString();
    const RemoteAccessOwnerDevice after = owner.devices()->list()[0];
    // The same id in a list that still has one row means the device was kept, not paired a second
    // time.
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.status, "active");
    // The status text alone doesn't prove that SSH works again, so a command is run through the
    // relay as well.
    Finished command = quickCommand();
    EXPECT_EQ(command.status, 0) << command.error.toStdString() << "\n" << rig->diagnostics();
    EXPECT_EQ(command.output, "ran as root\n");
}

}  // namespace
}  // namespace zellori
