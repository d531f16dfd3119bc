// The devices waiting for the owner's decision, as list rows: a new list updates the rows in
// place, so a view keeps the row of a device that stays, with what was typed into it.
#pragma once

#include <vector>

#include <QAbstractListModel>

#include "Zellori/core/remote_access/setup_api.h"

namespace zellori {

class RemoteAccessOwnerDeviceModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged FINAL)

public:
    // Named after the device's fields; the id is "deviceId", as "id" is taken in QML.
    enum Role {
        DeviceIdRole = Qt::UserRole + 1,
        NameRole,
        LoginUserRole,
        VersionRole,
        StatusRole,
        HostKeyFingerprintRole,
    };

    explicit RemoteAccessOwnerDeviceModel(QObject* parent = nullptr);

    const std::vector<RemoteAccessOwnerDevice>& list() const { return devices_; }
    // Brings the rows to `devices`, in its order, by device id: the rows of devices that went
    // are removed, those of new devices inserted, and those that stay are moved and updated.
    void setDevices(std::vector<RemoteAccessOwnerDevice> devices);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    std::vector<RemoteAccessOwnerDevice> devices_;
};

}  // namespace zellori
