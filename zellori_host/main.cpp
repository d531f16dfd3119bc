// zellori-host: runs the Zellori app's chat turns on this computer, with the local model
// command-line tools, for an app pointed at it through ZELLORI_CHAT_ORIGIN, and relays SSH
// connections to a computer whose remote access the owner approved. `zellori-host user …`
// manages its accounts instead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include "Zellori/core/async/termination_signals.h"
#include "common/atomic_file.h"
#include "zellori_host/chat/chat_turns.h"
#include "zellori_host/host_options.h"
#include "zellori_host/host_server.h"
#include "zellori_host/host_token.h"
#include "zellori_host/remote_access/sqlite_access_store.h"
#include "zellori_host/tls_identity.h"
#include "zellori_host/user_command.h"

namespace {

// Each connection the host serves is an open file, and each turn it runs holds the pipes of its
// client: a full pool of connections with their turns needs more than the usual soft limit of
// 1,024 open files.
void raiseOpenFileLimit() {
    constexpr rlim_t wanted = 8192;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

QString defaultDataDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Zellori/host");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zellori::host;
    QCoreApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Zellori"));

    if (argc > 1 && std::string_view(argv[1]) == "user")
        return runUserCommand({argv + 2, argv + argc}, defaultDataDir().toStdString(), std::cout,
                              std::cerr);
    ParsedOptions parsed = parseHostOptions({argv + 1, argv + argc});
    if (parsed.help) {
        std::cout << hostUsage;
        return 0;
    }
    if (!parsed.options) {
        std::cerr << "zellori-host: " << parsed.error << "\n" << hostUsage;
        return 2;
    }
    const HostOptions& options = *parsed.options;
    raiseOpenFileLimit();

    // Every chat client proves it is the user's: without a token file the host makes a token.
    // A certificate or key the host cannot use stops it before it listens.
    std::optional<HostToken> token;
    std::optional<TlsIdentity> tls;
    try {
        token.emplace(options.tokenFile.empty() ? HostToken::make()
                                                : HostToken::read(options.tokenFile));
        if (!options.tlsCertificateFile.empty())
            tls.emplace(TlsIdentity::load(options.tlsCertificateFile, options.tlsKeyFile));
    } catch (const std::exception& error) {
        std::cerr << "zellori-host: " << error.what() << "\n";
        return 1;
    }
    const QString clientDir = options.clientDir.empty()
                                  ? zellori::CLIEngine::defaultClientDirectory()
                                  : QString::fromStdString(options.clientDir);
    const QString dataDir =
        options.dataDir.empty() ? defaultDataDir() : QString::fromStdString(options.dataDir);

    ChatTurns turns(clientDir, dataDir, QProcessEnvironment::systemEnvironment());
    RemoteAccessSettings remoteAccess;
    remoteAccess.ownerKeyFile = options.ownerKeyFile;
    remoteAccess.clientKeyFile = options.clientKeyFile;
    remoteAccess.enrollmentWindow = options.enrollmentWindow;
    remoteAccess.holdTime = options.relayHold;
    // Enrollments, grants and used owner nonces outlive the process, a killed one too.
    try {
        const std::filesystem::path dataPath = dataDir.toStdString();
        std::filesystem::create_directories(dataPath);
        remoteAccess.store = std::make_shared<SqliteAccessStore>(dataPath / "host.sqlite3");
    } catch (const std::exception& error) {
        std::cerr << "zellori-host: cannot open its remote-access store: " << error.what() << "\n";
        return 1;
    }
    std::optional<HostServer> server;
    try {
        server.emplace(turns, token->value(), options.heartbeatInterval, remoteAccess,
                       tls ? &*tls : nullptr);
    } catch (const std::exception& error) {
        std::cerr << "zellori-host: " << error.what() << "\n";
        return 1;
    }
    if (!server->bind(options.listen)) {
        std::cerr << "zellori-host: cannot listen on " << options.listen.authority() << "\n";
        return 1;
    }
    if (options.relayListen && !server->bindRelay(*options.relayListen)) {
        std::cerr << "zellori-host: cannot listen for SSH on " << options.relayListen->authority()
                  << "\n";
        return 1;
    }
    // The token file and the relay's port file come first: whoever waits for the main port file
    // can use all of them then.
    std::string tokenFile = options.tokenFile;
    if (tokenFile.empty()) {
        try {
            tokenFile = token->publish(server->port()).string();
        } catch (const std::exception& error) {
            std::cerr << "zellori-host: cannot write its token: " << error.what() << "\n";
            return 1;
        }
    }
    const std::pair<const std::string&, std::uint16_t> portFiles[] = {
        {options.relayPortFile, server->relayPort()}, {options.portFile, server->port()}};
    for (const auto& [path, port] : portFiles) {
        if (path.empty())
            continue;
        try {
            zellori::writeFileAtomically(path, std::to_string(port) + "\n");
        } catch (const std::exception& error) {
            std::cerr << "zellori-host: " << error.what() << "\n";
            return 1;
        }
    }
    // Before the host says it listens, so that a stop asked for from then on ends it cleanly.
    zellori::quitOnTerminationSignals(application);
    std::cout << "zellori-host: listening on " << server->url() << " for "
              << clientDir.toStdString() << "; chat clients send the token in " << tokenFile
              << std::endl;
    if (options.relayListen) {
        ListenAddress relay = *options.relayListen;
        relay.port = server->relayPort();
        std::cout << "zellori-host: relaying SSH from " << relay.authority() << std::endl;
    }

    std::atomic<bool> served = false;
    std::thread serving([&] {
        server->serve();
        served = true;
    });
    const int status = application.exec();

    // Requests still being answered may wait on the event loop, so it keeps running until the
    // server has let go of them (or a few seconds have passed).
    turns.shutdown();
    server->stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!served && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (served) {
        serving.join();
    } else {
        serving.detach();
    }
    return status;
}
