// The relay to this computer's SSH server for one enrolled device: it polls the relay host for
// channels, bridges each new one to a fresh loopback SSH connection (at most 8 at a time), closes
// every channel whose bridge ended, and after a failed cycle asks whether the grant still holds
// and reconnects after a growing pause.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/remote_access/access_http.h"
#include "Zellori/core/remote_access/local_enrollment.h"
#include "Zellori/core/remote_access/setup_api.h"

namespace zellori {

class RemoteAccessRelay : public QObject {
    Q_OBJECT

public:
    // How a run that was not cancelled ended.
    enum class End {
        superseded,  // the owner's epoch moved on: someone else decides now
        grantEnded,  // the host reports the grant revoked or expired
    };

    // `epoch` is the owner's current epoch, which every run compares its ticket with after each
    // suspension; `api` asks for the grant's status. Both outlive the relay.
    RemoteAccessRelay(QUrl origin, std::uint16_t sshPort, std::string hostKeyPath,
                      const RemoteAccessSetupAPI& api, const QUuid& epoch,
                      QObject* parent = nullptr);
    ~RemoteAccessRelay() override;

    // Relays for `enrollment` until the grant ends or `ticket` is no longer the epoch. Throws
    // CancellationFailure once `task` is cancelled, and the error of an identity that cannot be
    // used.
    QCoro::Task<End> run(RemoteAccessLocalEnrollment enrollment, QUuid ticket,
                         CancellationToken task);
    // Ends every bridge and the outstanding requests; a run in progress fails its cycle. The next
    // cycle closes the channels of the ended bridges.
    void stop();

    // The channels with a bridge or a close on the way.
    std::size_t channelCount() const { return channels_.size(); }
    // The channels whose bridge has ended and that the host listed last.
    std::size_t endedCount() const { return ended_.size(); }

signals:
    // A poll was answered: the relay is up.
    void connected();
    // A cycle failed with `error`; the relay reconnects after a pause.
    void offline(const QString& error);

private:
    struct Channel {
        CancellationToken task;
        bool bridging = false;  // its bridge runs; otherwise its close is on the way
    };

    // Starts the bridges of new channels in `listed` and closes the ended ones again.
    void handle(const std::vector<std::string>& listed,
                const std::shared_ptr<RemoteAccessHTTP>& http, QUuid ticket);
    QCoro::Task<void> bridge(std::string channel, std::shared_ptr<RemoteAccessHTTP> http,
                             QUuid ticket, CancellationToken task);
    QCoro::Task<void> close(std::string channel, std::shared_ptr<RemoteAccessHTTP> http,
                            QUuid ticket, CancellationToken task);

    QUrl origin_;
    std::uint16_t sshPort_;
    std::string hostKeyPath_;
    const RemoteAccessSetupAPI& api_;
    const QUuid& epoch_;
    // The bridges and closes of this cycle by channel id; an id stays here until its close is
    // answered, so that the host's listing of it meanwhile starts nothing.
    std::map<std::string, Channel> channels_;
    // Channels whose bridge has ended, across reconnects. A channel is one client's SSH session:
    // a fresh connection to the SSH server joined to it midway would corrupt that session, so an
    // ended channel is never bridged again; while the host lists it (its close failed, or the
    // poll was answered before the close) it is closed again. The host never lists a closed
    // channel again, so an id missing from a listing is forgotten here.
    std::set<std::string> ended_;
    // The current cycle's client.
    std::shared_ptr<RemoteAccessHTTP> http_;
};

}  // namespace zellori
