// The relay's cost against OpenSSH on its own, measured in the same run: a 10 MiB copy and the
// round trip of one keystroke-sized command, through the relay (zellori-host, the app's bridge)
// and straight to the same SSH server. Runs as root under a Secret Service:
//   testing/with_secret_service.sh build/dev/bin/bench_relay [copies] [keystrokes]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include "Zellori/core/remote_access/access_controller.h"
#include "Zellori/core/remote_access/owner_approvals.h"
#include "testing/loopback_chat_host.h"
#include "testing/remote_access_rig.h"
#include "testing/scripted_relay_host.h"

namespace {

using namespace zellori;
using namespace std::chrono_literals;

// Pairs a target and an owner controller inside this process, then times the same work with
// throughRelay off and on, so the two figures differ only by the route. Copies run a prepared
// shell script through ssh, while keystrokes share one live session. Pairing comes before any
// relayed timing, and the target stays up until the last one ends. The medians are printed with
// relay over direct as the ratio.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds per copy of the prepared input.
std::vector<double> copies(const testing::RemoteAccessRig& rig, bool throughRelay, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer timer;
        timer.start();
        testing::Finished finished = rig.ssh(rig.folder() / "copy-input", throughRelay);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (finished.status != 0)
            std::fprintf(stderr, "copy failed: %s\n", finished.error.constData());
    }
    return times;
}

// Milliseconds from writing one short command line into a live session to reading its answer.
std::vector<double> keystrokes(const testing::RemoteAccessRig& rig, bool throughRelay, int count) {
    QProcess session;
    session.start(QStringLiteral("/usr/bin/ssh"), rig.sshArguments(throughRelay));
    // The first answer arrives only once ssh has connected and the remote shell is running, so
    // waiting for it here keeps the login out of the keystroke times.
    session.write("echo ready\n");
    testing::processEventsUntil([&] { return session.canReadLine(); }, 30s);
    session.readLine();
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer timer;
        timer.start();
        session.write("echo k\n");
        // QProcess sends its buffered write from the event loop, so this wait drives both
        // directions. No answer within 30 s ends the series with the times gathered so far.
        if (!testing::processEventsUntil([&] { return session.canReadLine(); }, 30s))
            break;
        // Consumes the answer; if it stayed buffered, canReadLine would be true at once in the
        // next round and nothing would be timed.
        session.readLine();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    // End of input makes the remote shell exit, which lets ssh finish before the QProcess is
    // destroyed.
    session.closeWriteChannel();
    testing::processEventsUntil([&] { return session.state() == QProcess::NotRunning; }, 10s);
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int copyCount = argc > 1 ? std::atoi(argv[1]) : 5;
    const int keystrokeCount = argc > 2 ? std::atoi(argv[2]) : 50;
    if (std::string reason = testing::RemoteAccessRig::unavailableReason(); !reason.empty()) {
        std::fprintf(stderr, "bench_relay: %s\n", reason.c_str());
        return 1;
    }
    testing::RemoteAccessRig rig;
    // Both ends live in this one process, so each gets a keychain under its own name.
    RemoteAccessDeviceKeychain targetKeychain(QStringLiteral("target.relay.bench"));
    RemoteAccessDeviceKeychain ownerKeychain(QStringLiteral("owner.relay.bench"));
    testing::finish(
        ownerKeychain.save(QByteArray(64, '7'), RemoteAccessDeviceKeychain::chatService, false));
    RemoteAccessController target(rig.configuration(targetKeychain));
    RemoteAccessOwnerApprovals owner(rig.configuration(ownerKeychain));
    std::string problem;
    if (!rig.pair(target, owner, problem)) {
        std::fprintf(stderr, "bench_relay: %s\n%s\n", problem.c_str(), rig.diagnostics().c_str());
        return 1;
    }

    constexpr std::size_t size = 10 * 1024 * 1024;
    std::string bytes(size, '\0');
    // The fixed seed gives every run of the benchmark the same input, and random bytes leave
    // compression nothing to gain.
    std::mt19937_64 random(7);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    // The input is a shell script whose here-document holds the data, so ssh carries base64:
    // 10,485,760 bytes become 13,981,016 characters. The temporary stream closes at the end of
    // this statement, so the file is complete before the first copy reads it.
    std::ofstream(rig.folder() / "copy-input", std::ios::binary)
        << "base64 -d > " << (rig.folder() / "copy.bin").string() << " <<'END'\n"
        << QByteArray::fromStdString(bytes).toBase64().toStdString() << "\nEND\n";

    const double direct = median(copies(rig, false, copyCount));
    const double relayed = median(copies(rig, true, copyCount));
    const double directKey = median(keystrokes(rig, false, keystrokeCount));
    const double relayedKey = median(keystrokes(rig, true, keystrokeCount));
    std::printf("10 MiB copy (%d runs, median): direct %.0f ms, relay %.0f ms (%.2fx)\n", copyCount,
                direct, relayed, relayed / direct);
    std::printf("keystroke round trip (%d, median): direct %.2f ms, relay %.2f ms (%.2fx)\n",
                keystrokeCount, directKey, relayedKey, relayedKey / directKey);
    target.terminate();
    return 0;
}
