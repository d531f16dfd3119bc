// Remote access from end to end with the real parts: zellori-host as the relay host, the OpenSSH
// server on a loopback port, the app's own executable signing the owner's decisions, a real
// keyring, and an ssh client that reaches this computer through the relay; outages of the line
// to the host and a host that lost its devices.
#include <algorithm>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <QProcess>
#include <QUuid>

#include "Zellori/core/remote_access/access_controller.h"
#include "Zellori/core/remote_access/owner_approvals.h"
#include "Zellori/core/remote_access/tests/host_link.h"
#include "testing/remote_access_rig.h"
#include "testing/scripted_relay_host.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Finished;
using testing::processEventsUntil;
using testing::readText;

// Both sides of the pairing run in this one process: tests build the target's controller and the
// owner's approvals from the same rig and keep them apart by their keychains. Work goes on only
// while events are processed, so the tests wait with processEventsUntil or the rig's helpers and
// not with blocking calls.
class RemoteAccess : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, so `rig` is never used while it is null.
        if (std::string reason = testing::RemoteAccessRig::unavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        rig = std::make_unique<testing::RemoteAccessRig>();
        // The owner's computer has its chat credential; this one starts with nothing.
        ASSERT_FALSE(
            testing::finish(ownerKeychain.save(testing::ownerChatCredential,
                                               RemoteAccessDeviceKeychain::chatService, false))
                .value.value());
    }

    // The controllers are locals of the test body and already destroyed at this point, while the
    // rig and the keychains live until the fixture itself goes.
    void TearDown() override { testing::settle(); }

    // The command goes in through standard input, because the key's forced shell reads its script
    // from there. A working session prints "ran" and exits with 0.
    Finished quickCommand() {
        const fs::path script = rig->folder() / "quick";
        std::ofstream(script) << "echo ran\n";
        return testing::runProgram(QStringLiteral("/usr/bin/ssh"), rig->sshArguments(true),
                                   QString::fromStdString(script.string()), 60s);
    }

    // An outage of the line to the host that outlasts the relay's first attempt to reconnect.
    void outage(testing::HostLink& link, RemoteAccessController& target) {
        // Waiting for the offline status first makes sure the cut was noticed; restored too early,
        // the line might never count as lost. The middle wait has a condition that is never true,
        // so it simply processes events for three seconds. A failed ASSERT ends only this helper,
        // and the calling test carries on.
        link.cut();
        ASSERT_TRUE(rig->waitForStatus(target, offline));
        processEventsUntil([] { return false; }, 3s);
        link.restore();
        ASSERT_TRUE(rig->waitForStatus(target, connected));
    }

    // An SSH client through the relay whose session has started and then waits.
    std::unique_ptr<QProcess> heldClient() {
        const fs::path script = rig->folder() / "held";
        // Ten minutes of sleep outlast the waits in these tests, so a session that ends earlier
        // was cut and did not finish by itself.
        std::ofstream(script) << "echo started; sleep 600\n";
        auto client = std::make_unique<QProcess>();
        client->setStandardInputFile(QString::fromStdString(script.string()));
        client->start(QStringLiteral("/usr/bin/ssh"), rig->sshArguments(true));
        // "started\n" is 8 bytes. peek leaves them in the buffer, so a test can still compare the
        // complete output later.
        if (!processEventsUntil([&] { return client->peek(8) == "started\n"; }, 60s))
            ADD_FAILURE() << "the session did not start: "
                          << client->readAllStandardError().toStdString() << "\n"
                          << rig->diagnostics();
        // Returned even if the session did not start, so callers never get a null pointer; the
        // failure is already recorded.
        return client;
    }

    const QString connected = QStringLiteral("Connected over HTTPS. SSH access is owner-approved.");
    const QString offline = QStringLiteral("Offline — reconnecting without replaying commands.");
    std::unique_ptr<testing::RemoteAccessRig> rig;
    // Keyring accounts of this test alone.
    const QString account = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Both keychains take their names from `account`, so it has to be declared before them:
    // members are initialised in order of declaration.
    RemoteAccessDeviceKeychain targetKeychain{account + QStringLiteral(".target.relay.test")};
    RemoteAccessDeviceKeychain ownerKeychain{account + QStringLiteral(".owner.relay.test")};
};

TEST_F(RemoteAccess, TheOwnerApprovesAndAnSSHClientWorksOnThisComputerUntilRevoked) {
    RemoteAccessController target(rig->configuration(targetKeychain));
    RemoteAccessOwnerApprovals owner(rig->configuration(ownerKeychain));

    target.enable();
    ASSERT_TRUE(rig->waitForStatus(
        target, QStringLiteral("Waiting for owner approval on the owner's computer. "
                               "Matching code expires after 10 minutes.")));
    const QString code = target.matchingCode();
    ASSERT_EQ(code.size(), 10);

    // The owner's calls return at once and finish through events, so each is followed by a wait
    // until ownerBusy() is false before its result is read.
    owner.refreshOwner();
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }));
    ASSERT_EQ(owner.devices()->rowCount(), 1) << owner.ownerMessage().toStdString();
    // A copy, because its id is still needed after the list has been refreshed again.
    const RemoteAccessOwnerDevice device = owner.devices()->list()[0];
    EXPECT_EQ(device.name, "Build Machine");
    EXPECT_EQ(device.status, "pending");

    // A wrong code is refused by the host and approves nothing.
    owner.ownerAction(QString::fromStdString(device.id), QStringLiteral("approve"),
                      QStringLiteral("0000000000"), false);
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }, 60s));
    EXPECT_NE(owner.ownerMessage(),
              QStringLiteral("Owner approved this device. The target computer "
                             "can now activate access."));
    // The same request is still open after the wrong code: a failed attempt does not use it up.
    owner.ownerAction(QString::fromStdString(device.id), QStringLiteral("approve"), code, false);
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }, 60s));
    EXPECT_EQ(owner.ownerMessage(),
              QStringLiteral("Owner approved this device. The target computer "
                             "can now activate access."));
    EXPECT_TRUE(fs::exists(rig->folder() / "owner" / "private.key"));

    // Nothing is called on the target in between; it learns of the approval through the host and
    // then activates access itself.
    ASSERT_TRUE(rig->waitForStatus(
        target, QStringLiteral("Connected over HTTPS. SSH access is owner-approved.")));
    const fs::path authorizedKeys = rig->home() / ".ssh/authorized_keys";
    EXPECT_NE(readText(authorizedKeys).find("zellori-device-" + device.id), std::string::npos);

    // A command, through the relay, into the forced shell.
    const fs::path script = rig->folder() / "script";
    std::ofstream(script) << "echo \"ran as $(id -un) from ${SSH_CLIENT%% *}\"\n";
    Finished command = rig->ssh(script);
    EXPECT_EQ(command.status, 0) << command.error.toStdString();
    EXPECT_EQ(command.output.toStdString(), "ran as root from 127.0.0.1\n");

    // Ten megabytes of random bytes copied through it arrive unchanged.
    const fs::path source = rig->folder() / "source.bin";
    const fs::path copy = rig->folder() / "copy.bin";
    // 10,485,760 bytes, which become 13,981,016 characters of base64 on the way.
    constexpr std::size_t size = 10 * 1024 * 1024;
    {
        std::string bytes(size, '\0');
        // The fixed seed gives the same bytes in every run, so a failure can be repeated. The cast
        // below keeps the low byte of each number drawn.
        std::mt19937_64 random(42);
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        // The forced shell reads its script from the connection: the bytes travel inside it.
        std::ofstream(rig->folder() / "copy-input", std::ios::binary)
            << "base64 -d > " << copy.string() << " <<'END'\n"
            << QByteArray::fromStdString(bytes).toBase64().toStdString() << "\nEND\n";
        std::ofstream(source, std::ios::binary) << bytes;
    }
    Finished copied = rig->ssh(rig->folder() / "copy-input");
    EXPECT_EQ(copied.status, 0) << copied.error.toStdString();
    // Checked before the contents and fatal, so a copy cut short is reported by its size and not
    // as a comparison of megabytes of binary data.
    ASSERT_EQ(fs::file_size(copy), size);
    EXPECT_EQ(readText(copy), readText(source));

    // The owner revokes: the relay ends, the key line goes, and the identity stays.
    owner.refreshOwner();
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }));
    // Revoking needs no matching code, so that argument stays empty.
    owner.ownerAction(QString::fromStdString(device.id), QStringLiteral("revoke"), {}, false);
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }, 60s));
    EXPECT_EQ(owner.ownerMessage(), QStringLiteral("Access revoked."));
    ASSERT_TRUE(rig->waitForStatus(target, QStringLiteral("Access revoked.")));
    EXPECT_FALSE(target.enabled());
    // Searches for the prefix without an id, so a leftover line of any device would fail the test.
    EXPECT_EQ(readText(authorizedKeys).find("zellori-device-"), std::string::npos);
    // The same script and arguments worked before the revocation, so a failure now comes from the
    // access that was taken away.
    Finished refused = rig->ssh(script);
    EXPECT_NE(refused.status, 0);
}

TEST_F(RemoteAccess, NineClientsAreServedEightAtATime) {
    RemoteAccessController target(rig->configuration(targetKeychain));
    RemoteAccessOwnerApprovals owner(rig->configuration(ownerKeychain));
    std::string problem;
    ASSERT_TRUE(rig->pair(target, owner, problem)) << problem << "\n" << rig->diagnostics();

    // Each client holds its channel for a while; the ninth waits at the host for a free one.
    const fs::path script = rig->folder() / "slow";
    std::ofstream(script) << "sleep 2; echo done\n";
    std::vector<std::unique_ptr<QProcess>> clients;
    // start() does not wait for the command to finish, so all nine clients overlap, each with a
    // session of at least two seconds.
    for (int i = 0; i < 9; ++i) {
        auto client = std::make_unique<QProcess>();
        client->setStandardInputFile(QString::fromStdString(script.string()));
        client->start(QStringLiteral("/usr/bin/ssh"), rig->sshArguments(true));
        clients.push_back(std::move(client));
    }
    // The target serves the clients from this process's event loop, so blocking on one of them
    // with waitForFinished would stall the relay they all depend on.
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto& client) {
                return client->state() == QProcess::NotRunning;
            });
        },
        120s));
    for (const auto& client : clients) {
        // Every client must succeed, including the one that found no free channel: it may be
        // delayed but not turned away.
        EXPECT_EQ(client->exitCode(), 0) << client->readAllStandardError().toStdString();
        EXPECT_EQ(client->readAllStandardOutput(), "done\n");
    }
    EXPECT_EQ(target.status(),
              QStringLiteral("Connected over HTTPS. SSH access is owner-approved."))
        << target.error().toStdString();
}

TEST_F(RemoteAccess, ASessionCutByAReconnectEndsAndTheNextOneWorks) {
    testing::HostLink link(static_cast<std::uint16_t>(rig->origin().port()));
    RemoteAccessConfiguration configuration = rig->configuration(targetKeychain);
    // Only the target goes through the link; the owner keeps the rig's direct origin, so an outage
    // hits the target alone. The origin must be replaced before the controller is built from the
    // configuration.
    configuration.origin = link.origin();
    RemoteAccessController target(configuration);
    RemoteAccessOwnerApprovals owner(rig->configuration(ownerKeychain));
    std::string problem;
    ASSERT_TRUE(rig->pair(target, owner, problem)) << problem << "\n" << rig->diagnostics();

    std::unique_ptr<QProcess> held = heldClient();
    // Shows that the session really occupies a channel before the line is cut; otherwise the
    // checks after the outage would prove nothing.
    ASSERT_EQ(target.relay().channelCount(), 1u);
    outage(link, target);
    // Its bridge is gone, and a new one joined midway would corrupt the session: the channel is
    // closed, so the client ends instead of waiting for ever.
    ASSERT_TRUE(processEventsUntil([&] { return held->state() == QProcess::NotRunning; }, 60s))
        << rig->diagnostics();
    // Only the output from before the cut: nothing was lost, repeated or mixed in when the line
    // came back.
    EXPECT_EQ(held->readAllStandardOutput(), "started\n");
    Finished next = quickCommand();
    EXPECT_EQ(next.status, 0) << next.error.toStdString() << "\n" << rig->diagnostics();
    EXPECT_EQ(next.output, "ran\n");
    // Both counts must fall back to zero, or each cut session would leave something behind. They
    // are waited for because the cleanup may finish after the ssh client has exited.
    EXPECT_TRUE(processEventsUntil(
        [&] { return target.relay().channelCount() == 0 && target.relay().endedCount() == 0; }));
    EXPECT_EQ(target.status(), connected) << target.error().toStdString();
}

TEST_F(RemoteAccess, EightReconnectsWithOpenSessionsLeaveRoomForTheNextClient) {
    testing::HostLink link(static_cast<std::uint16_t>(rig->origin().port()));
    RemoteAccessConfiguration configuration = rig->configuration(targetKeychain);
    configuration.origin = link.origin();
    RemoteAccessController target(configuration);
    RemoteAccessOwnerApprovals owner(rig->configuration(ownerKeychain));
    std::string problem;
    ASSERT_TRUE(rig->pair(target, owner, problem)) << problem << "\n" << rig->diagnostics();

    // The host lists eight channels at most: eight that were never closed would keep every
    // later client waiting.
    std::vector<std::unique_ptr<QProcess>> held;
    // Every round opens a session and then cuts it, so after the eighth there have been as many
    // broken sessions as the host has channels. With three seconds of outage each, the loop takes
    // at least 24 seconds.
    for (int i = 0; i < 8; ++i) {
        held.push_back(heldClient());
        outage(link, target);
    }
    // This client gets a channel only if those of the cut sessions were released; otherwise it
    // would wait until quickCommand's 60 seconds are over.
    Finished ninth = quickCommand();
    EXPECT_EQ(ninth.status, 0) << ninth.error.toStdString() << "\n" << rig->diagnostics();
    EXPECT_EQ(ninth.output, "ran\n");
    EXPECT_TRUE(processEventsUntil(
        [&] {
            return std::all_of(held.begin(), held.end(), [](const auto& client) {
                return client->state() == QProcess::NotRunning;
            });
        },
        60s));
    EXPECT_EQ(target.status(), connected) << target.error().toStdString();
}

TEST_F(RemoteAccess, DisablingAfterTheHostLostTheDeviceFinishesAndEnablingWorksAgain) {
    RemoteAccessController target(rig->configuration(targetKeychain));
    RemoteAccessOwnerApprovals owner(rig->configuration(ownerKeychain));
    std::string problem;
    ASSERT_TRUE(rig->pair(target, owner, problem)) << problem << "\n" << rig->diagnostics();
    const fs::path authorizedKeys = rig->home() / ".ssh/authorized_keys";
    ASSERT_NE(readText(authorizedKeys).find("zellori-device-"), std::string::npos);

    // The host started here no longer knows the device, so disabling has to finish without the
    // host being able to revoke it.
    rig->startHost();
    target.disable();
    ASSERT_TRUE(rig->waitForStatus(target, QStringLiteral("Access is off.")));
    // The status text alone does not show that the work is over, so the stored record and the key
    // file are read only once the controller is idle.
    ASSERT_TRUE(processEventsUntil([&] { return !target.busy(); }));
    EXPECT_TRUE(target.error().isEmpty()) << target.error().toStdString();
    EXPECT_FALSE(target.enabled());
    EXPECT_EQ(readText(authorizedKeys).find("zellori-device-"), std::string::npos);
    // Reads the record back from the target's keychain, which shows what was saved and not just
    // what the controller holds in memory.
    auto loaded = testing::finish(RemoteAccessLocalEnrollment::load(targetKeychain)).value;
    ASSERT_TRUE(loaded);
    // The result is nested: loading gives either a record or an error, and the record itself may
    // be absent. The ASSERT below checks both levels before anything is dereferenced.
    auto* record = std::get_if<std::optional<RemoteAccessLocalEnrollment>>(&*loaded);
    ASSERT_TRUE(record && *record);
    // No revocation is left to retry and the client key is gone, so a later start would not keep
    // asking a host that has forgotten the device.
    EXPECT_EQ((*record)->revocationPending, false);
    EXPECT_FALSE((*record)->clientKey);

    // Enabling leads back to waiting for the owner: the earlier approval does not carry over, and
    // the leftover record does not stand in the way of a new request.
    target.enable();
    ASSERT_TRUE(rig->waitForStatus(
        target, QStringLiteral("Waiting for owner approval on the owner's computer. "
                               "Matching code expires after 10 minutes.")));
}

}  // namespace
}  // namespace zellori
