// The relay to this computer's SSH server for one enrolled device: it polls the relay host for
// channels, bridges each new one to a fresh loopback SSH connection (at most 8 at a time), and
// after a failed cycle asks whether the grant still holds and reconnects after a growing pause.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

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
    // Ends every bridge and the outstanding requests; a run in progress fails its cycle.
    void stop();

    // The live bridges.
    std::size_t channelCount() const { return channels_.size(); }

signals:
    // A poll was answered: the relay is up.
    void connected();
    // A cycle failed with `error`; the relay reconnects after a pause.
    void offline(const QString& error);

private:
    QCoro::Task<void> bridge(std::string channel, std::shared_ptr<RemoteAccessHTTP> http,
                             QUuid ticket, CancellationToken bridgeTask);

    QUrl origin_;
    std::uint16_t sshPort_;
    std::string hostKeyPath_;
    const RemoteAccessSetupAPI& api_;
    const QUuid& epoch_;
    // The live bridges by channel id.
    std::map<std::string, CancellationToken> channels_;
    // Every listed channel that has had a bridge, for as long as the host lists it. A channel is
    // one client's SSH session: a fresh connection to the SSH server joined to it midway would
    // corrupt that session, so a channel is bridged once, even across reconnects.
    std::set<std::string> bridgedChannels_;
    // The current cycle's client.
    std::shared_ptr<RemoteAccessHTTP> http_;
};

}  // namespace zellori
