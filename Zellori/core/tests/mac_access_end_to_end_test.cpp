// Remote access from end to end with the real parts: zellori-host as the relay host, the OpenSSH
// server on a loopback port, the app's own executable signing the owner's decisions, a real
// keyring, and an ssh client that reaches this computer through the relay.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>

#include "Zellori/core/mac_access_controller.h"
#include "Zellori/core/mac_authorized_key.h"
#include "Zellori/core/mac_owner_signer.h"
#include "Zellori/core/tests/scripted_relay_host.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::processEventsUntil;
using testing::readText;

// Takes one remote-access session from request to revocation: the fixture makes key files, starts
// sshd on a free loopback port and a zellori-host process, and the test then runs two
// MacAccessController objects, one asking for access and one acting as the owner. Both get the
// same origin, home and SSH port, and the ssh client reaches sshd through the relay port. The
// order in SetUp matters, since sshPort and origin must be filled in before configuration copies
// them. Long waits go through processEventsUntil, so the controllers keep working on the event
// loop while child processes run.
int freePort() {
    QTcpServer server;
    // With no port given, listen lets the system pick an unused one. The server closes when the
    // function returns, which frees the number for sshd.
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// Waits, with the event loop running, for a file that another process writes.
std::string awaitFile(const fs::path& path) {
    // Any text at all counts as ready. After 20 seconds without it the result is an empty string,
    // and the caller has to decide what that means, as SetUp does for the relay port.
    processEventsUntil([&] { return !readText(path).empty(); }, 20s);
    std::string text = readText(path);
    // Strips the line end, so "40123\n" becomes "40123" and can go into a URL or behind ssh -p.
    // The cast is needed because isspace is undefined for negative char values.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// Runs a program to its end without blocking the event loop the controllers live on.
struct Finished {
    // Stays -1 for a program that crashed or was killed, so such a run can't be taken for exit
    // code 0.
    int status = -1;
    QByteArray output;
    QByteArray error;
};

// Starts the program and pumps the event loop until it has stopped or the limit has passed. The
// program's standard input comes from inputFile when one is named.
Finished runProgram(const QString& program, const QStringList& arguments,
                    const QString& inputFile = {}, std::chrono::milliseconds limit = 120s) {
    QProcess process;
    if (!inputFile.isEmpty())
        process.setStandardInputFile(inputFile);
    process.start(program, arguments);
    const bool ended =
        processEventsUntil([&] { return process.state() == QProcess::NotRunning; }, limit);
    // Past the limit the process is killed and then waited for, so that its exit status is known
    // below. A kill counts as a crash exit, which gives status -1.
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// Each test gets its own folder, keys, sshd and host. The tests need root and OpenSSH, and are
// skipped where either is absent.
class RemoteAccess : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the SSH server and the owner's signer run as root";
        if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh"))
            GTEST_SKIP() << "OpenSSH is not installed (scripts/setup.sh installs it)";
        const fs::path root = files.path();
        fs::create_directories(home);
        // The empty -N makes a key without a passphrase, so that sshd and ssh can load it with
        // nobody there to type one.
        ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", hostKeyFile}), 0);
        ASSERT_EQ(run("ssh-keygen",
                      {"-q", "-t", "ed25519", "-N", "", "-C", "relay-client", "-f", clientKeyFile}),
                  0);
        // Has to come after the host key is made, because the server's configuration names that
        // file, and before configuration is called, because it sets sshPort.
        startSSHServer();

        // The owner's key pair is made by the first signing, in a folder of this test.
        fs::create_directory(root / "owner", root);
        // create_directory with a second path copies that folder's attributes, so the mode is set
        // outright: the owner may write, others may read and enter.
        fs::permissions(root / "owner", fs::perms(0755));
        ::setenv("ZELLORI_MAC_OWNER_DIR", (root / "owner").c_str(), 1);
        // The host is given public halves only, the owner's and the client's. The owner's
        // public.key does not exist yet at this point, as it appears with the first signature.
        host = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{testing::builtProgram("zellori-host").string(), "--port-file",
                                     (root / "port"), "--relay-port-file", (root / "relay-port"),
                                     "--owner-key", (root / "owner" / "public.key"), "--client-key",
                                     clientKeyFile + ".pub", "--data-dir", (root / "host-data")});
        origin = QUrl(QStringLiteral("http://127.0.0.1:") +
                      QString::fromStdString(awaitFile(root / "port")));
        // An empty relay port means that the host wrote none within 20 seconds. The assertion then
        // prints the host's own error output.
        relayPort = awaitFile(root / "relay-port");
        ASSERT_FALSE(relayPort.empty()) << host->standardError();

        // The owner's computer has its chat credential; this one starts with nothing.
        ASSERT_FALSE(testing::finish(ownerKeychain.save(QByteArray(64, '7'),
                                                        MacDeviceKeychain::chatService, false))
                         .value.value());
    }

    // The variable belongs to the whole process and would otherwise point later tests at a deleted
    // folder. TearDown also runs after a skipped SetUp, where unsetting a variable that was never
    // set does no harm.
    void TearDown() override { ::unsetenv("ZELLORI_MAC_OWNER_DIR"); }

    // Returns the exit code, or -1 for a crash or for a run past the 120 second default of
    // runProgram.
    int run(const std::string& program, const std::vector<std::string>& arguments) {
        QStringList list;
        for (const std::string& argument : arguments)
            list << QString::fromStdString(argument);
        return runProgram(QString::fromStdString(program), list).status;
    }

    // Writes a configuration for this test alone, starts sshd with it and polls the port until a
    // connection succeeds or 20 seconds have passed.
    void startSSHServer() {
        sshPort = freePort();
        fs::create_directories("/run/sshd");  // the server's privilege separation folder
        const fs::path config = files.path() / "sshd_config";
        // The temporary stream is destroyed at the end of this statement, so the file is complete
        // before sshd reads it. Root may log in by key only, and the keys come from the temporary
        // home, not from root's real one. StrictModes is off so that sshd doesn't judge the owner
        // and mode of the folders above that file.
        std::ofstream(config) << "Port " << sshPort << "\n"
                              << "ListenAddress 127.0.0.1\n"
                              << "HostKey " << hostKeyFile << "\n"
                              << "AuthorizedKeysFile " << (home / ".ssh/authorized_keys").string()
                              << "\n"
                              << "PidFile none\n"
                              << "UsePAM no\n"
                              << "PermitRootLogin prohibit-password\n"
                              << "PasswordAuthentication no\n"
                              << "KbdInteractiveAuthentication no\n"
                              << "StrictModes no\n"
                              << "LogLevel ERROR\n";
        // -D keeps sshd in the foreground, so the ChildProcess holds the server itself and not a
        // parent that exits at once. -e sends its log to standard error, which waitForStatus
        // prints on failure.
        sshd = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
        processEventsUntil(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, sshPort);
                return probe.waitForConnected(200);
            },
            20s);
    }

    // The two controllers differ only in the keychain passed here. It must be called after SetUp
    // has filled in origin and sshPort, since both are copied.
    MacAccessConfiguration configuration(MacDeviceKeychain keychain) {
        MacAccessConfiguration c;
        c.origin = origin;
        c.keychain = std::move(keychain);
        c.home = QString::fromStdString(home.string());
        c.sshPort = static_cast<std::uint16_t>(sshPort);
        c.hostKeyPath = hostKeyFile + ".pub";
        // The owner's device list later shows this name, which is how the test recognizes the
        // request.
        c.computerName = [] { return QStringLiteral("Build Machine"); };
        // The signer as root runs without the prompt; the app's executable all the same.
        c.signing = [](std::string id, std::string action, QByteArray body) {
            return MacOwnerSigner::request(
                MacOwnerJob{std::move(id), std::move(action), std::move(body)},
                QString::fromStdString(testing::builtProgram("Zellori").string()), {});
        };
        return c;
    }

    // The ssh client through the relay port: `input` is the script that the forced shell reads.
    Finished ssh(const fs::path& input) {
        const fs::path knownHosts = files.path() / "known_hosts";
        std::ofstream(knownHosts) << "[127.0.0.1]:" << relayPort << " "
                                  << readText(hostKeyFile + ".pub");
        // The options shut out the user's own setup: no configuration file, no identities beyond
        // the client key, and a failure in place of any prompt. -T asks for no terminal, so output
        // arrives without terminal line-end changes.
        return runProgram(
            QStringLiteral("/usr/bin/ssh"),
            {QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-T"),
             QStringLiteral("-p"), QString::fromStdString(relayPort), QStringLiteral("-i"),
             QString::fromStdString(clientKeyFile), QStringLiteral("-o"),
             QStringLiteral("IdentitiesOnly=yes"), QStringLiteral("-o"),
             QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
             QStringLiteral("StrictHostKeyChecking=yes"), QStringLiteral("-o"),
             QStringLiteral("UserKnownHostsFile=") + QString::fromStdString(knownHosts.string()),
             QStringLiteral("root@127.0.0.1")},
            QString::fromStdString(input.string()));
    }

    // On a timeout it records a failure with the controller's status and the logs of both servers,
    // and returns false. That failure alone doesn't stop the test, so callers wrap the call in
    // ASSERT_TRUE.
    bool waitForStatus(MacAccessController& controller, const QString& status,
                       std::chrono::milliseconds limit = 30s) {
        const bool reached =
            processEventsUntil([&] { return controller.status() == status; }, limit);
        if (!reached)
            ADD_FAILURE() << "status \"" << controller.status().toStdString() << "\", error \""
                          << controller.error().toStdString()
                          << "\"\nhost: " << host->standardError()
                          << "\nsshd: " << sshd->standardError();
        return reached;
    }

    // Declared first, because the paths below are built from it and because members are destroyed
    // in reverse order: both child processes go before the folder that holds their files.
    testing::TemporaryDirectory files;
    fs::path home = files.path() / "home";
    std::string hostKeyFile = (files.path() / "ssh_host_ed25519_key").string();
    std::string clientKeyFile = (files.path() / "client").string();
    int sshPort = 0;
    std::unique_ptr<testing::ChildProcess> sshd;
    std::unique_ptr<testing::ChildProcess> host;
    QUrl origin;
    std::string relayPort;
    // Separate names keep the two sides' credentials apart, although both controllers run in this
    // one process.
    MacDeviceKeychain targetKeychain{QStringLiteral("target.relay.test")};
    MacDeviceKeychain ownerKeychain{QStringLiteral("owner.relay.test")};
};

// The target and the owner share no object here. What passes between them goes through the host,
// apart from the matching code, which the test carries across as a person would.
TEST_F(RemoteAccess, TheOwnerApprovesAndAnSSHClientWorksOnThisComputerUntilRevoked) {
    MacAccessController target(configuration(targetKeychain));
    MacAccessController owner(configuration(ownerKeychain));

    target.enable();
    ASSERT_TRUE(waitForStatus(target, QStringLiteral("Waiting for owner approval on the Mac mini. "
                                                     "Matching code expires after 10 minutes.")));
    const QString code = target.matchingCode();
    ASSERT_EQ(code.size(), 10);

    // Owner calls return before their work is done. ownerBusy turning false marks the end of one,
    // and devices and ownerMessage are read only after that.
    owner.refreshOwner();
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }));
    ASSERT_EQ(owner.devices().size(), 1u) << owner.ownerMessage().toStdString();
    // A copy, because the id is still needed after the later actions and the second refresh.
    const MacOwnerDevice device = owner.devices()[0];
    EXPECT_EQ(device.name, "Build Machine");
    EXPECT_EQ(device.status, "pending");

    // A wrong code is refused by the host and approves nothing.
    owner.ownerAction(QString::fromStdString(device.id), QStringLiteral("approve"),
                      QStringLiteral("0000000000"), false);
    // An approval runs the app's executable to sign, so it gets 60 seconds and not the default
    // wait.
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }, 60s));
    EXPECT_NE(owner.ownerMessage(), QStringLiteral("Owner approved this device. The target Mac "
                                                   "can now activate access."));
    // The same pending request takes the right code after the wrong one, so a failed try doesn't
    // use it up.
    owner.ownerAction(QString::fromStdString(device.id), QStringLiteral("approve"), code, false);
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }, 60s));
    EXPECT_EQ(owner.ownerMessage(), QStringLiteral("Owner approved this device. The target Mac "
                                                   "can now activate access."));
    EXPECT_TRUE(fs::exists(files.path() / "owner" / "private.key"));

    // Nothing is called on the target after enable. It has to learn of the approval by itself and
    // then write the key line checked below.
    ASSERT_TRUE(waitForStatus(
        target, QStringLiteral("Connected over HTTPS. SSH access is owner-approved.")));
    EXPECT_NE(readText(home / ".ssh/authorized_keys").find("zellori-device-" + device.id),
              std::string::npos);

    // A command, through the relay, into the forced shell.
    const fs::path script = files.path() / "script";
    std::ofstream(script) << "echo \"ran as $(id -un) from ${SSH_CLIENT%% *}\"\n";
    Finished command = ssh(script);
    EXPECT_EQ(command.status, 0) << command.error.toStdString();
    EXPECT_EQ(command.output.toStdString(), "ran as root from 127.0.0.1\n");

    // Ten megabytes of random bytes copied through it arrive unchanged.
    const fs::path source = files.path() / "source.bin";
    const fs::path copy = files.path() / "copy.bin";
    // 10,485,760 bytes, which Base64 turns into 13,981,016 characters on the way in. The quoted
    // 'END' keeps the shell from expanding anything inside that text.
    constexpr std::size_t size = 10 * 1024 * 1024;
    {
        std::string bytes(size, '\0');
        // A constant seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937_64 random(42);
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        // The forced shell reads its script from the connection: the bytes travel inside it.
        std::ofstream(files.path() / "copy-input", std::ios::binary)
            << "base64 -d > " << copy.string() << " <<'END'\n"
            << QByteArray::fromStdString(bytes).toBase64().toStdString() << "\nEND\n";
        std::ofstream(source, std::ios::binary) << bytes;
    }
    // The time is only printed. No limit is set on it, so a slow machine doesn't fail the test
    // here.
    QElapsedTimer elapsed;
    elapsed.start();
    Finished copied = ssh(files.path() / "copy-input");
    const qint64 milliseconds = elapsed.elapsed();
    EXPECT_EQ(copied.status, 0) << copied.error.toStdString();
    // A short copy stops the test here, before two files of this size are compared.
    ASSERT_EQ(fs::file_size(copy), size);
    EXPECT_EQ(readText(copy), readText(source));
    std::cout << "10 MiB through the relay in " << milliseconds << " ms\n";

    // The owner revokes: the relay ends, the key line goes, and the identity stays.
    owner.refreshOwner();
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }));
    // Revoking takes no matching code, so that argument is empty.
    owner.ownerAction(QString::fromStdString(device.id), QStringLiteral("revoke"), {}, false);
    ASSERT_TRUE(processEventsUntil([&] { return !owner.ownerBusy(); }, 60s));
    EXPECT_EQ(owner.ownerMessage(), QStringLiteral("Access revoked."));
    ASSERT_TRUE(waitForStatus(target, QStringLiteral("Access revoked.")));
    EXPECT_FALSE(target.enabled());
    // Searches for the prefix without the id, so a key line left for some other device would fail
    // too.
    EXPECT_EQ(readText(home / ".ssh/authorized_keys").find("zellori-device-"), std::string::npos);
    // The same script and client key worked before the approval was withdrawn, so the refusal
    // comes from the revocation.
    Finished refused = ssh(script);
    EXPECT_NE(refused.status, 0);
}

}  // namespace
}  // namespace zellori
