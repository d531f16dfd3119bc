// The owner's side of remote access: the waiting devices and the owner's decisions.
#include "Zellori/core/remote_access/owner_approvals.h"

#include <algorithm>
#include <vector>

#include "Zellori/core/remote_access/access_failure.h"
#include "Zellori/core/remote_access/setup_failure.h"

namespace zellori {

// Runs the owner's work as coroutines, one at a time: refreshOwner and ownerAction turn callers
// away while ownerBusy_ is set, then set it and start a task. Each task goes through api_, puts
// the fetched list into devices_ and leaves its outcome in ownerMessage_ before it clears the
// flag. The tasks share the token work_, which the destructor cancels; a task that fails after
// that touches no member.
RemoteAccessOwnerApprovals::RemoteAccessOwnerApprovals(
    const RemoteAccessConfiguration& configuration, QObject* parent)
    : QObject(parent),
      api_(configuration.completed().origin, configuration.keychain),
      signing_(configuration.signing),
      devices_(this) {}

RemoteAccessOwnerApprovals::~RemoteAccessOwnerApprovals() {
    // Work still suspended wakes up cancelled and leaves without touching the approvals.
    work_->cancel();
}

void RemoteAccessOwnerApprovals::refreshOwner() {
    if (ownerBusy_)
        return;
    setOwnerBusy(true);
    // Nothing awaits the task, so it has to catch its own failures and clear the busy flag itself.
    refreshOwnerTask(work_);
}

void RemoteAccessOwnerApprovals::ownerAction(const QString& deviceId, const QString& action,
                                             const QString& code, bool allowChat) {
    if (ownerBusy_)
        return;
    const std::vector<RemoteAccessOwnerDevice>& listed = devices_.list();
    auto device = std::find_if(listed.begin(), listed.end(), [&](const RemoteAccessOwnerDevice& d) {
        return d.id == deviceId.toStdString();
    });
    // An unlisted device or an unknown action is dropped silently, before the busy flag is set.
    if (device == listed.end() ||
        (action != QLatin1String("approve") && action != QLatin1String("revoke")))
        return;
    setOwnerBusy(true);
    // The task gets copies, because the row and the caller's strings may change while it is
    // suspended.
    ownerActionTask(*device, action.toStdString(), code.toStdString(), allowChat, work_);
}

QCoro::Task<void> RemoteAccessOwnerApprovals::refreshOwnerTask(CancellationToken work) {
    try {
        std::vector<RemoteAccessOwnerDevice> devices = co_await api_.devices(work);
        devices_.setDevices(std::move(devices));
        setOwnerMessage({});
    } catch (...) {
        // Asks the task's own token, since the approvals may be gone by now. On other failures the
        // old list stays.
        if (work->isCancelled())
            co_return;
        setOwnerMessage(failureDescription(std::current_exception()));
    }
    setOwnerBusy(false);
}

QCoro::Task<void> RemoteAccessOwnerApprovals::ownerActionTask(RemoteAccessOwnerDevice device,
                                                              std::string action, std::string code,
                                                              bool allowChat,
                                                              CancellationToken work) {
    try {
        // This copy lives in the coroutine, so it does not depend on the approvals while the
        // request is suspended.
        RemoteAccessOwnerSigning signing = signing_;
        if (!signing)
            throw RemoteAccessSetupFailure(QStringLiteral(
                "Owner approval was cancelled or failed. Nothing was approved; retry when ready."));
        co_await api_.owner(device, action, code, allowChat, signing, work);
    } catch (...) {
        if (work->isCancelled())
            co_return;
        setOwnerMessage(failureDescription(std::current_exception()));
        setOwnerBusy(false);
        co_return;
    }
    try {
        // The decision has gone through by now. Its success message waits for the new list, so a
        // failed reload shows its own reason instead.
        std::vector<RemoteAccessOwnerDevice> devices = co_await api_.devices(work);
        devices_.setDevices(std::move(devices));
        setOwnerMessage(
            action == "approve"
                ? QStringLiteral("Owner approved this device. The target computer can now "
                                 "activate access.")
                : QStringLiteral("Access revoked."));
    } catch (...) {
        if (work->isCancelled())
            co_return;
        setOwnerMessage(failureDescription(std::current_exception()));
    }
    setOwnerBusy(false);
}

void RemoteAccessOwnerApprovals::setOwnerBusy(bool busy) {
    if (ownerBusy_ != busy) {
        ownerBusy_ = busy;
        emit ownerBusyChanged();
    }
}

void RemoteAccessOwnerApprovals::setOwnerMessage(const QString& message) {
    if (ownerMessage_ != message) {
        ownerMessage_ = message;
        emit ownerMessageChanged();
    }
}

}  // namespace zellori
