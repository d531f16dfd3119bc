// Runs the event loop in short waits, so that `done` is asked again whenever something happened.
#include "testing/event_loop.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace zellori::testing {

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

}  // namespace zellori::testing
