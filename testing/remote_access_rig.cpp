// Remote access's real surroundings on loopback.
#include "testing/remote_access_rig.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include "Zellori/core/remote_access/owner_signer.h"
#include "testing/loopback_chat_host.h"
#include "testing/test_files.h"

namespace zellori::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Port 0 makes the system pick an unused port. The listener closes when `server` goes out of
// scope, which releases the number for the SSH server to bind.
int freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// Waits, with the event loop running, for a file that `writer` writes, while it runs.
std::string awaitFile(const fs::path& path, const ChildProcess& writer) {
    // Also ends when the writer dies, so a program that refuses its options is noticed at once
    // instead of after 20 seconds. The result is then empty, and the caller has to check for that.
    processEventsUntil([&] { return !readText(path).empty() || processIsGone(writer.pid()); }, 20s);
    std::string text = readText(path);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// An address as a listener option names it: IPv6 literals in brackets.
std::string authority(const std::string& address, const std::string& port) {
    return (address.find(':') == std::string::npos ? address : "[" + address + "]") + ":" + port;
}

// For setup steps that have to succeed: any status but 0, including the -1 of a killed program,
// becomes an exception that carries the program's error output.
void run(const QString& program, const QStringList& arguments) {
    Finished finished = runProgram(program, arguments);
    if (finished.status != 0)
        throw std::runtime_error(program.toStdString() +
                                 " failed: " + finished.error.toStdString());
}

}  // namespace

// The wait runs the event loop, so servers and controllers living in this thread go on working
// while the program runs. A program still running at `limit` is killed and reaped, and its status
// is then -1, as for a crash; what it wrote until then is still returned.
Finished runProgram(const QString& program, const QStringList& arguments, const QString& inputFile,
                    std::chrono::milliseconds limit) {
    QProcess process;
    if (!inputFile.isEmpty())
        process.setStandardInputFile(inputFile);
    process.start(program, arguments);
    if (!processEventsUntil([&] { return process.state() == QProcess::NotRunning; }, limit)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// Callers ask this before constructing a rig. The root check comes first, so an ordinary user is
// told about that even where OpenSSH is missing too.
std::string RemoteAccessRig::unavailableReason() {
    if (geteuid() != 0)
        return "the SSH server and the owner's signer run as root";
    if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh"))
        return "OpenSSH is not installed (scripts/setup.sh installs it)";
    return {};
}

// The paths are built from files_.path(), which works because files_ is declared before them in
// the class; members are initialized in declaration order, whatever the order written here.
RemoteAccessRig::RemoteAccessRig(RemoteAccessRigPlaces places)
    : places_(std::move(places)),
      home_(files_.path() / "home"),
      hostKeyFile_((files_.path() / "ssh_host_ed25519_key").string()),
      clientKeyFile_((files_.path() / "client").string()) {
    const fs::path root = files_.path();
    fs::create_directories(home_);
    const QString keygen = QStringLiteral("/usr/bin/ssh-keygen");
    // The empty passphrase lets the server and the ssh client load the keys without a prompt.
    // ssh-keygen puts each public half beside its key as ".pub", which startHost(),
    // configuration() and sshArguments() rely on.
    run(keygen, {"-q", "-t", "ed25519", "-N", "", "-f", QString::fromStdString(hostKeyFile_)});
    run(keygen, {"-q", "-t", "ed25519", "-N", "", "-C", "relay-client", "-f",
                 QString::fromStdString(clientKeyFile_)});
    startSSHServer();

    // The owner's key pair is made by the first signing, in a folder of this rig; the signer
    // runs as a child of this process, without the prompt, and the build tree's app takes the
    // folder from its environment.
    fs::create_directory(root / "owner");
    // Set explicitly, as the mode given at creation depends on the umask of whoever runs the
    // tests.
    fs::permissions(root / "owner", fs::perms(0755));
    ::setenv("ZELLORI_OWNER_DIR", (root / "owner").c_str(), 1);
    const fs::path token = root / "host-token";
    std::ofstream(token) << ownerChatCredential.toStdString();
    fs::permissions(token, fs::perms(0600));

    // The host's client script: each turn is noted, and answered with what it heard.
    writeExecutable(root / "tools/claude", "#!/bin/sh\n");
    // The script gets the prompt as its first argument. A prompt "hi" adds the line "hi" to the
    // `turns` file, which turnsRun() reads back, and prints one assistant event with the text
    // "heard: hi".
    writeExecutable(root / "host-client/bin/run-claude.sh",
                    "#!/bin/bash\nprintf '%s\\n' \"$1\" >> '" + (root / "turns").string() +
                        "'\nprintf '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":"
                        "\"text\",\"text\":\"heard: %s\"}]}}\\n' \"$1\"\n");
    // Comes last, since the host is given the token file, the client's public key and the client
    // folder made above.
    startHost();
}

// Serves both the first start and restarts; what differs is whether hostPort_ and relayPort_ are
// already known and whether the data folder changes.
void RemoteAccessRig::startHost(HostData data) {
    const fs::path root = files_.path();
    // awaitFile() takes any text in these files as the answer, so files left by the previous host
    // would be read before the new one had written its own.
    fs::remove(root / "port");
    fs::remove(root / "relay-port");
    // Counted before dataFolder() is called below, so that the new number names the folder: the
    // first start uses host-data-1, a fresh restart host-data-2, and a kept one stays with
    // host-data-1.
    if (data == HostData::fresh)
        ++hostStarts_;
    // A host started again keeps its ports: the app and the SSH clients know only those.
    std::vector<std::string> command{
        builtProgram("zellori-host").string(),
        "--listen",
        authority(places_.hostAddress, hostPort_.empty() ? "0" : hostPort_),
        "--relay-listen",
        authority(places_.relayAddress, relayPort_.empty() ? "0" : relayPort_),
        "--token-file",
        (root / "host-token").string(),
        "--port-file",
        (root / "port").string(),
        "--relay-port-file",
        (root / "relay-port").string(),
        "--owner-key",
        (root / "owner" / "public.key").string(),
        "--client-key",
        clientKeyFile_ + ".pub",
        "--client-dir",
        (root / "host-client").string(),
        "--data-dir",
        dataFolder().string()};
    ChildOptions options;
    options.environment["CLAUDE"] = (root / "tools/claude").string();
    options.environment["ZELLORI_DEMO"] = std::nullopt;
    // The old host has to be gone before the new one starts, as both use the same ports. Assigning
    // alone would start the new process first and end the old one after it.
    host_.reset();
    host_ = std::make_unique<ChildProcess>(command, options);
    // On the first start the host was given port 0, and the file tells which port it got. The
    // numbers are kept as text, ready for the next command line.
    hostPort_ = awaitFile(root / "port", *host_);
    relayPort_ = awaitFile(root / "relay-port", *host_);
    if (hostPort_.empty() || relayPort_.empty())
        throw std::runtime_error("zellori-host did not start: " + host_->standardError());
    // Made once only: the host keeps its port over restarts, so the proxy's target stays right and
    // the app's origin does not change.
    if (!places_.tlsProxyAddress.empty() && !tlsProxy_) {
        tlsProxy_ = std::make_unique<TlsProxy>(places_.tlsProxyAddress,
                                               static_cast<std::uint16_t>(std::stoi(hostPort_)),
                                               places_.hostAddress);
    }
    if (tlsProxy_) {
        origin_ = tlsProxy_->origin();
    } else {
        origin_.setScheme(QStringLiteral("http"));
        origin_.setHost(QString::fromStdString(places_.hostAddress));
        origin_.setPort(std::stoi(hostPort_));
    }
}

void RemoteAccessRig::killHost() {
    ::kill(host_->pid(), SIGKILL);
    // Reaps the process but leaves host_ set, so its error output can still be read by
    // diagnostics() and startHost() can replace it.
    host_->wait();
}

// Names the folder of the latest start; addUser() relies on this to reach the accounts of the host
// now running.
fs::path RemoteAccessRig::dataFolder() const {
    return files_.path() / ("host-data-" + std::to_string(hostStarts_));
}

std::string RemoteAccessRig::addUser(const std::string& name) const {
    Finished added = runProgram(QString::fromStdString(builtProgram("zellori-host").string()),
                                {"user", "add", QString::fromStdString(name), "--data-dir",
                                 QString::fromStdString(dataFolder().string())});
    // The command prints the credential on standard output. The length is checked as well as the
    // status, so that other output is not handed on as a credential.
    const std::string credential = added.output.trimmed().toStdString();
    if (added.status != 0 || credential.size() != 64)
        throw std::runtime_error("zellori-host user add failed: " + added.error.toStdString());
    return credential;
}

// One entry per line of the file, so a prompt that contains a line break comes back as several
// entries.
std::vector<std::string> RemoteAccessRig::turnsRun() const {
    std::istringstream text(readText(files_.path() / "turns"));
    std::vector<std::string> prompts;
    for (std::string line; std::getline(text, line);)
        prompts.push_back(line);
    return prompts;
}

// The environment variable belongs to the whole process, so two rigs must not exist at the same
// time. After this the members go in reverse order of declaration: proxy, host and SSH server
// before files_, whose folder they use.
RemoteAccessRig::~RemoteAccessRig() {
    ::unsetenv("ZELLORI_OWNER_DIR");
}

void RemoteAccessRig::startSSHServer() {
    sshPort_ = freePort();
    fs::create_directories("/run/sshd");  // the server's privilege separation folder
    const fs::path config = files_.path() / "sshd_config";
    // The temporary stream is closed at the end of the statement, so the whole configuration is
    // written before the server starts and reads it. StrictModes is off because the
    // authorized_keys file lies in a temporary folder, whose owners and modes the server would
    // otherwise check.
    std::ofstream(config) << "Port " << sshPort_ << "\n"
                          << "ListenAddress 127.0.0.1\n"
                          << "HostKey " << hostKeyFile_ << "\n"
                          << "AuthorizedKeysFile " << (home_ / ".ssh/authorized_keys").string()
                          << "\n"
                          << "PidFile none\n"
                          << "UsePAM no\n"
                          << "PermitRootLogin prohibit-password\n"
                          << "PasswordAuthentication no\n"
                          << "KbdInteractiveAuthentication no\n"
                          << "StrictModes no\n"
                          // The relay's probe never logs in: its connection must not keep the
                          // server's log open long after a test; and nine clients at once are
                          // more than the server lets log in at the same time by default.
                          << "LoginGraceTime 5\n"
                          << "MaxStartups 50\n"
                          << "LogLevel ERROR\n";
    // -D keeps the server in the foreground, so that the child process is the server itself and
    // ends with sshd_; -e sends its log to standard error, where diagnostics() reads it.
    sshd_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
    // A running process does not mean an open port yet, so connections are tried until one
    // succeeds. Each try uses a new socket and waits at most 200 ms.
    const bool listening = processEventsUntil(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, sshPort_);
            return probe.waitForConnected(200);
        },
        20s);
    if (!listening)
        throw std::runtime_error("sshd did not start: " + sshd_->standardError());
}

// The origin is copied, and it stays valid when startHost() runs again, because the ports are
// kept.
RemoteAccessConfiguration RemoteAccessRig::configuration(
    RemoteAccessDeviceKeychain keychain) const {
    RemoteAccessConfiguration c;
    c.origin = origin_;
    c.keychain = std::move(keychain);
    c.home = QString::fromStdString(home_.string());
    c.sshPort = static_cast<std::uint16_t>(sshPort_);
    c.hostKeyPath = hostKeyFile_ + ".pub";
    c.computerName = [] { return QStringLiteral("Build Machine"); };
    // Captures nothing of the rig. Each signing launches the built app as the signer, which finds
    // the owner's folder through the variable set in the constructor.
    c.signing = [](std::string id, std::string action, QByteArray body) {
        return RemoteAccessOwnerSigner::launch(
            RemoteAccessOwnerJob{std::move(id), std::move(action), std::move(body)},
            QString::fromStdString(builtProgram("Zellori").string()), {});
    };
    return c;
}

QStringList RemoteAccessRig::sshArguments(bool throughRelay) const {
    const std::string port = throughRelay ? relayPort_ : std::to_string(sshPort_);
    const std::string address = throughRelay ? places_.relayAddress : "127.0.0.1";
    const fs::path knownHosts = files_.path() / "known_hosts";
    std::ofstream(knownHosts) << "[" << address << "]:" << port << " "
                              << readText(hostKeyFile_ + ".pub");
    // No user configuration is read, no other identities are offered, and BatchMode makes ssh fail
    // where it would otherwise wait for an answer.
    return {"-F",
            "/dev/null",
            "-T",
            "-p",
            QString::fromStdString(port),
            "-i",
            QString::fromStdString(clientKeyFile_),
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + QString::fromStdString(knownHosts.string()),
            QString::fromStdString("root@" + address)};
}

Finished RemoteAccessRig::ssh(const fs::path& input, bool throughRelay) const {
    // The input file becomes the client's standard input, and runProgram()'s default limit of 120
    // seconds applies.
    return runProgram(QStringLiteral("/usr/bin/ssh"), sshArguments(throughRelay),
                      QString::fromStdString(input.string()));
}

bool RemoteAccessRig::waitForStatus(RemoteAccessController& controller, const QString& status,
                                    std::chrono::milliseconds limit) const {
    // The comparison is with the whole status text. The failure is recorded without ending the
    // test, so the caller decides by the result whether to go on.
    const bool reached = processEventsUntil([&] { return controller.status() == status; }, limit);
    if (!reached)
        ADD_FAILURE() << "status \"" << controller.status().toStdString() << "\", error \""
                      << controller.error().toStdString() << "\"\n"
                      << diagnostics();
    return reached;
}

bool RemoteAccessRig::pair(RemoteAccessController& target, RemoteAccessOwnerApprovals& owner,
                           std::string& problem) {
    // The target has to show its matching code first: the code exists only once its request is
    // under way, and the owner's approval below needs it.
    target.enable();
    if (!processEventsUntil([&] { return !target.matchingCode().isEmpty(); }, 30s)) {
        problem = "no matching code: " + target.error().toStdString();
        return false;
    }
    owner.refreshOwner();
    // A timeout is not checked here, because the device count that follows then reports what the
    // owner saw.
    processEventsUntil([&] { return !owner.ownerBusy(); }, 30s);
    // Exactly one, as the approval takes the first device in the list; with a second one present
    // it could go to the wrong device.
    if (owner.devices()->rowCount() != 1) {
        problem = "the owner sees no device: " + owner.ownerMessage().toStdString();
        return false;
    }
    owner.ownerAction(QString::fromStdString(owner.devices()->list()[0].id),
                      QStringLiteral("approve"), target.matchingCode(), false);
    processEventsUntil([&] { return !owner.ownerBusy(); }, 60s);
    // Has to equal the controller's status text to the letter; a change of wording there makes
    // this wait run out.
    const QString connected = QStringLiteral("Connected over HTTPS. SSH access is owner-approved.");
    if (!processEventsUntil([&] { return target.status() == connected; }, 30s)) {
        problem = "not connected: " + target.status().toStdString() + " / " +
                  target.error().toStdString() + " / " + owner.ownerMessage().toStdString();
        return false;
    }
    return true;
}

// Needs both servers started, which holds once the constructor has returned. The proxy's log is
// added only when there is a proxy.
std::string RemoteAccessRig::diagnostics() const {
    return "host: " + host_->standardError() + "\nsshd: " + sshd_->standardError() +
           (tlsProxy_ ? "\nnginx: " + tlsProxy_->errorLog() : "");
}

}  // namespace zellori::testing
