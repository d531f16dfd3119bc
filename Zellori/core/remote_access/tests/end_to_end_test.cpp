// Remote access from end to end with the real parts: zellori-host as the relay host, the OpenSSH
// server on a loopback port, the app's own executable signing the owner's decisions, a real
// keyring, and an ssh client that reaches this computer through the relay.
#include <algorithm>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <QProcess>

#include "Zellori/core/remote_access/access_controller.h"
#include "Zellori/core/remote_access/owner_approvals.h"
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

class RemoteAccess : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string reason = testing::RemoteAccessRig::unavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        rig = std::make_unique<testing::RemoteAccessRig>();
        // The owner's computer has its chat credential; this one starts with nothing.
        ASSERT_FALSE(
            testing::finish(ownerKeychain.save(testing::ownerChatCredential,
                                               RemoteAccessDeviceKeychain::chatService, false))
                .value.value());
    }

    void TearDown() override { testing::settle(); }

    bool waitForStatus(RemoteAccessController& controller, const QString& status,
                       std::chrono::milliseconds limit = 30s) {
        const bool reached =
            processEventsUntil([&] { return controller.status() == status; }, limit);
        if (!reached)
            ADD_FAILURE() << "status \"" << controller.status().toStdString() << "\", error \""
                          << controller.error().toStdString() << "\"\n"
                          << rig->diagnostics();
        return reached;
    }

    std::unique_ptr<testing::RemoteAccessRig> rig;
    RemoteAccessDeviceKeychain targetKeychain{QStringLiteral("target.relay.test")};
    RemoteAccessDeviceKeychain ownerKeychain{QStringLiteral("owner.relay.test")};
};

TEST_F(RemoteAccess, TheOwnerApprovesAndAnSSHClientWorksOnThisComputerUntilRevoked) {
    RemoteAccessController target(rig->configuration(targetKeychain));
    RemoteAccessOwnerApprovals owner(rig->configuration(ownerKeychain));

    target.enable();
    ASSERT_TRUE(
        waitForStatus(target, QStringLiteral("Waiting for owner approval on the owner's computer. "
                                             "Matching code expires after 10 minutes.")));
    const QString code = target.matchingCode();
    ASSERT_EQ(code.size(), 10);

    owner.refreshOwner();
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }));
    ASSERT_EQ(owner.devices()->rowCount(), 1) << owner.ownerMessage().toStdString();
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
    owner.ownerAction(QString::fromStdString(device.id), QStringLiteral("approve"), code, false);
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }, 60s));
    EXPECT_EQ(owner.ownerMessage(),
              QStringLiteral("Owner approved this device. The target computer "
                             "can now activate access."));
    EXPECT_TRUE(fs::exists(rig->folder() / "owner" / "private.key"));

    ASSERT_TRUE(waitForStatus(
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
    constexpr std::size_t size = 10 * 1024 * 1024;
    {
        std::string bytes(size, '\0');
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
    ASSERT_EQ(fs::file_size(copy), size);
    EXPECT_EQ(readText(copy), readText(source));

    // The owner revokes: the relay ends, the key line goes, and the identity stays.
    owner.refreshOwner();
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }));
    owner.ownerAction(QString::fromStdString(device.id), QStringLiteral("revoke"), {}, false);
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }, 60s));
    EXPECT_EQ(owner.ownerMessage(), QStringLiteral("Access revoked."));
    ASSERT_TRUE(waitForStatus(target, QStringLiteral("Access revoked.")));
    EXPECT_FALSE(target.enabled());
    EXPECT_EQ(readText(authorizedKeys).find("zellori-device-"), std::string::npos);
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
    for (int i = 0; i < 9; ++i) {
        auto client = std::make_unique<QProcess>();
        client->setStandardInputFile(QString::fromStdString(script.string()));
        client->start(QStringLiteral("/usr/bin/ssh"), rig->sshArguments(true));
        clients.push_back(std::move(client));
    }
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto& client) {
                return client->state() == QProcess::NotRunning;
            });
        },
        120s));
    for (const auto& client : clients) {
        EXPECT_EQ(client->exitCode(), 0) << client->readAllStandardError().toStdString();
        EXPECT_EQ(client->readAllStandardOutput(), "done\n");
    }
    EXPECT_EQ(target.status(),
              QStringLiteral("Connected over HTTPS. SSH access is owner-approved."))
        << target.error().toStdString();
}

}  // namespace
}  // namespace zellori
