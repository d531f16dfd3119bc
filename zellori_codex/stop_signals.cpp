/*
 * Blocks the two stop signals, then hands them to a detached thread that takes them one at a time
 * with sigwait and stops the children in the shared registry.
 */
#include "zellori_codex/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "zellori_codex/child_processes.h"

namespace zellori::codex {

void installStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // This has to come before the thread starts, because a thread inherits its creator's mask and
    // sigwait needs the signals blocked.
    int result = ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The error number is the return value here; errno is not set.
    if (result != 0) {
        throw std::system_error(result, std::generic_category(), "pthread_sigmask");
    }
    // The thread lives as long as the process; exiting the process ends it.
    std::thread([stopSignals] {
        for (;;) {
            int signal = 0;
            if (::sigwait(&stopSignals, &signal) == 0) {
                ChildProcesses::shared().stopAll();
            }
        }
    }).detach();
}

}  // namespace zellori::codex
