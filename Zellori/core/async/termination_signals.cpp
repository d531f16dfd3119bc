#include "Zellori/core/async/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "common/file_descriptor.h"

namespace zellori {
namespace {

// The handler may only write to a pipe; the loop watches the other end.
Pipe signalPipe;

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe.write.get(), &byte, 1);
}

}  // namespace

void quitOnTerminationSignals(QCoreApplication& application) {
    try {
        signalPipe = makePipe(O_NONBLOCK);
    } catch (const std::system_error&) {
        return;
    }
    auto* notifier =
        new QSocketNotifier(signalPipe.read.get(), QSocketNotifier::Read, &application);
    // Each signal is taken from the pipe once, so that a wait on the way out (a nested loop) is
    // not ended again and again by the same signal.
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
        char drained[64];
        while (::read(signalPipe.read.get(), drained, sizeof drained) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace zellori
