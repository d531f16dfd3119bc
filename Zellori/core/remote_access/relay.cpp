// The relay to this computer's SSH server for one enrolled device.
#include "Zellori/core/remote_access/relay.h"

#include <algorithm>
#include <chrono>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/access_failure.h"
#include "Zellori/core/remote_access/authorized_key.h"
#include "Zellori/core/remote_access/loopback_ssh.h"
#include "Zellori/core/remote_access/setup_failure.h"
#include "Zellori/core/remote_access/ssh_connection.h"

namespace zellori {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t maximumBridges = 8;
constexpr auto firstReconnectDelay = 1s;
constexpr auto longestReconnectDelay = 30s;

}  // namespace

RemoteAccessRelay::RemoteAccessRelay(QUrl origin, std::uint16_t sshPort, std::string hostKeyPath,
                                     const RemoteAccessSetupAPI& api, const QUuid& epoch,
                                     QObject* parent)
    : QObject(parent),
      origin_(std::move(origin)),
      sshPort_(sshPort),
      hostKeyPath_(std::move(hostKeyPath)),
      api_(api),
      epoch_(epoch) {}

RemoteAccessRelay::~RemoteAccessRelay() {
    // Bridges still running wake up cancelled and leave without touching the relay.
    stop();
}

void RemoteAccessRelay::stop() {
    for (auto& [channel, bridge] : channels_)
        bridge->cancel();
    channels_.clear();
    if (http_)
        http_->invalidate();
    http_.reset();
}

QCoro::Task<RemoteAccessRelay::End> RemoteAccessRelay::run(RemoteAccessLocalEnrollment enrollment,
                                                           QUuid ticket, CancellationToken task) {
    std::chrono::milliseconds delay = firstReconnectDelay;
    for (;;) {
        if (task->isCancelled())
            throw CancellationFailure();
        if (epoch_ != ticket)
            co_return End::superseded;
        // An identity that cannot be used ends the run with its error.
        http_ = std::make_shared<RemoteAccessHTTP>(origin_, enrollment.identity);
        std::shared_ptr<RemoteAccessHTTP> http = http_;
        auto probe = std::make_shared<RemoteAccessLoopbackSSH>(sshPort_);
        std::exception_ptr failure;
        try {
            co_await probe->connect(task);
            if (RemoteAccessAuthorizedKey::hostKey(hostKeyPath_) != enrollment.hostKey)
                throw RemoteAccessSetupFailure(
                    QStringLiteral("SSH host key changed; disable and enroll again."));
            for (;;) {
                RemoteAccessChannelList list = co_await http->poll(task);
                if (task->isCancelled())
                    throw CancellationFailure();
                if (epoch_ != ticket) {
                    probe->cancel();
                    co_return End::superseded;
                }
                emit connected();
                std::erase_if(bridgedChannels_, [&](const std::string& channel) {
                    return std::find(list.channels.begin(), list.channels.end(), channel) ==
                           list.channels.end();
                });
                for (const std::string& channel : list.channels) {
                    if (channels_.contains(channel) || bridgedChannels_.contains(channel))
                        continue;
                    if (channels_.size() >= maximumBridges)
                        throw RemoteAccessError(RemoteAccessError::Case::invalidResponse);
                    CancellationToken bridgeTask = Cancellation::create();
                    channels_[channel] = bridgeTask;
                    bridgedChannels_.insert(channel);
                    bridge(channel, http, ticket, bridgeTask);
                }
                delay = firstReconnectDelay;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        probe->cancel();
        if (isCancellation(failure) || task->isCancelled())
            throw CancellationFailure();
        if (epoch_ != ticket)
            co_return End::superseded;
        stop();
        emit offline(failureDescription(failure));

        std::optional<RemoteAccessEnrollmentReply> reply;
        try {
            reply = co_await api_.device(enrollment, "status", std::nullopt, task);
        } catch (...) {
            // Unknown: the relay reconnects after the delay as after any other failure.
        }
        if (task->isCancelled())
            throw CancellationFailure();
        if (epoch_ != ticket)
            co_return End::superseded;
        if (reply && reply->grantEnded())
            co_return End::grantEnded;
        if (!co_await sleepUnlessCancelled(task, delay))
            throw CancellationFailure();
        delay = std::min<std::chrono::milliseconds>(2 * delay, longestReconnectDelay);
    }
}

QCoro::Task<void> RemoteAccessRelay::bridge(std::string channel,
                                            std::shared_ptr<RemoteAccessHTTP> http, QUuid ticket,
                                            CancellationToken bridgeTask) {
    try {
        co_await RemoteAccessSSHConnection::run(channel, http, sshPort_, bridgeTask);
    } catch (...) {
        // The bridge's end is the channel's end; the relay goes on.
    }
    // An ended bridge no longer counts among the live ones, even while its close is on the way:
    // a poll answered after the close may list the channel that took its place before the close
    // reply is seen. A stopped relay has forgotten its bridges already (and may be gone).
    if (!bridgeTask->isCancelled() && epoch_ == ticket) {
        auto found = channels_.find(channel);
        if (found != channels_.end() && found->second == bridgeTask)
            channels_.erase(found);
    }
    try {
        co_await http->request(channel, "close", "{}", Cancellation::create());
    } catch (...) {
        // Best effort: the host drops channels whose device stopped asking for them.
    }
}

}  // namespace zellori
