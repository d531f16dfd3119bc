// Holds back the relaunch after an update while chat replies are still running.
#pragma once

#include <functional>
#include <optional>

namespace zellori {

class UpdaterRelaunchGate {
public:
    // The relaunch asks whether to wait: when `busy`, `proceed` is kept (replacing and dropping
    // an earlier one) and the answer is true (postponed); otherwise false and nothing is kept.
    bool postpone(bool busy, std::function<void()> proceed);
    // When not `busy` and a relaunch is kept, takes it out first and then runs it. True when it
    // ran.
    bool resumeIfPossible(bool busy);
    bool isPending() const { return pending.has_value(); }

    std::optional<std::function<void()>> pending;
};

}  // namespace zellori
