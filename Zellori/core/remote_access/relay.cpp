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
    for (auto& [id, channel] : channels_) {
        channel.task->cancel();
        ended_.insert(id);
    }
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
                handle(list.channels, http, ticket);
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

void RemoteAccessRelay::handle(const std::vector<std::string>& listed,
                               const std::shared_ptr<RemoteAccessHTTP>& http, QUuid ticket) {
    const auto isListed = [&](const std::string& id) {
        return std::find(listed.begin(), listed.end(), id) != listed.end();
    };
    std::erase_if(ended_, [&](const std::string& id) { return !isListed(id); });
    const auto bridging = [&](bool onlyListed) {
        return std::size_t(
            std::count_if(channels_.begin(), channels_.end(), [&](const auto& entry) {
                return entry.second.bridging && (!onlyListed || isListed(entry.first));
            }));
    };
    for (const std::string& id : listed) {
        if (channels_.contains(id))
            continue;
        CancellationToken task = Cancellation::create();
        if (ended_.contains(id)) {
            channels_[id] = {task, false};
            close(id, http, ticket, task);
            continue;
        }
        // The host lists at most eight open channels, and every bridging channel is open there
        // unless the host has just closed it, in which case its bridge is ending and the new
        // channel takes the place on a later poll.
        if (bridging(true) >= maximumBridges)
            throw RemoteAccessError(RemoteAccessError::Case::invalidResponse);
        if (bridging(false) >= maximumBridges)
            continue;
        channels_[id] = {task, true};
        bridge(id, http, ticket, task);
    }
}

QCoro::Task<void> RemoteAccessRelay::bridge(std::string channel,
                                            std::shared_ptr<RemoteAccessHTTP> http, QUuid ticket,
                                            CancellationToken task) {
    try {
        co_await RemoteAccessSSHConnection::run(channel, http, sshPort_, task);
    } catch (...) {
        // The bridge's end is the channel's end; the relay goes on.
    }
    // A stopped relay has counted the channel among the ended ones already (and may be gone).
    if (task->isCancelled())
        co_return;
    auto found = channels_.find(channel);
    if (found != channels_.end() && found->second.task == task)
        found->second.bridging = false;
    co_await close(std::move(channel), std::move(http), ticket, std::move(task));
}

QCoro::Task<void> RemoteAccessRelay::close(std::string channel,
                                           std::shared_ptr<RemoteAccessHTTP> http, QUuid ticket,
                                           CancellationToken task) {
    try {
        co_await http->request(channel, "close", "{}", task);
    } catch (...) {
        // Closed again if the host still lists the channel.
    }
    if (task->isCancelled() || epoch_ != ticket)
        co_return;
    auto found = channels_.find(channel);
    if (found != channels_.end() && found->second.task == task)
        channels_.erase(found);
    ended_.insert(std::move(channel));
}

}  // namespace zellori
