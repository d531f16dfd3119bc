// The relaunch gate.
#include "Zellori/core/updates/updater_relaunch_gate.h"

#include <utility>

namespace zellori {

bool UpdaterRelaunchGate::postpone(bool busy, std::function<void()> proceed) {
    if (!busy)
        return false;
    pending = std::move(proceed);
    return true;
}

bool UpdaterRelaunchGate::resumeIfPossible(bool busy) {
    if (busy || !pending)
        return false;
    // Cleared before running, so a relaunch that asks again is not swallowed.
    std::function<void()> proceed = std::move(*pending);
    pending.reset();
    proceed();
    return true;
}

}  // namespace zellori
