// The owner's side of remote access, on the owner's already-paired computer: the devices waiting
// for a decision, and the owner's approve and revoke decisions, signed behind the administrator
// prompt. Independent of this computer's own access; everything runs on the UI thread.
#pragma once

#include <string>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/remote_access/access_configuration.h"
#include "Zellori/core/remote_access/owner_device_model.h"
#include "Zellori/core/remote_access/setup_api.h"

namespace zellori {

class RemoteAccessOwnerApprovals : public QObject {
    Q_OBJECT
    Q_PROPERTY(zellori::RemoteAccessOwnerDeviceModel* devices READ devices CONSTANT FINAL)
    Q_PROPERTY(bool ownerBusy READ ownerBusy NOTIFY ownerBusyChanged FINAL)
    Q_PROPERTY(QString ownerMessage READ ownerMessage NOTIFY ownerMessageChanged FINAL)

public:
    // Takes the relay host, the keyring account of the chat credential and the signer.
    explicit RemoteAccessOwnerApprovals(const RemoteAccessConfiguration& configuration = {},
                                        QObject* parent = nullptr);
    ~RemoteAccessOwnerApprovals() override;

    // The list starts empty: only `refreshOwner` and a decision load it.
    RemoteAccessOwnerDeviceModel* devices() { return &devices_; }
    bool ownerBusy() const { return ownerBusy_; }
    // Empty when absent.
    const QString& ownerMessage() const { return ownerMessage_; }

    Q_INVOKABLE void refreshOwner();
    // `action` is "approve" or "revoke" for the listed device `deviceId`.
    Q_INVOKABLE void ownerAction(const QString& deviceId, const QString& action,
                                 const QString& code, bool allowChat);

signals:
    void ownerBusyChanged();
    void ownerMessageChanged();

private:
    QCoro::Task<void> refreshOwnerTask(CancellationToken work);
    QCoro::Task<void> ownerActionTask(RemoteAccessOwnerDevice device, std::string action,
                                      std::string code, bool allowChat, CancellationToken work);

    void setOwnerBusy(bool busy);
    void setOwnerMessage(const QString& message);

    RemoteAccessSetupAPI api_;
    RemoteAccessOwnerSigning signing_;
    RemoteAccessOwnerDeviceModel devices_;
    bool ownerBusy_ = false;
    QString ownerMessage_;
    // Cancelled only when the approvals go.
    CancellationToken work_ = Cancellation::create();
};

}  // namespace zellori
