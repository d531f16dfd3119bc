// The devices waiting for the owner's decision, as list rows.
#include "Zellori/core/remote_access/owner_device_model.h"

#include <algorithm>

namespace zellori {

// Turns each new device list into the row changes a view can follow. setDevices edits devices_ one
// step at a time, each inside its begin and end calls or followed by dataChanged, so rowCount and
// data agree with what views have been told. It removes first, then settles the rows from the top
// down, then trims.
RemoteAccessOwnerDeviceModel::RemoteAccessOwnerDeviceModel(QObject* parent)
    : QAbstractListModel(parent) {}

// For example, rows A, B, C brought to C, A, D: B is removed, C moves from row 1 to row 0, A
// already fits, and D is inserted at row 2.
void RemoteAccessOwnerDeviceModel::setDevices(std::vector<RemoteAccessOwnerDevice> devices) {
    const std::size_t countBefore = devices_.size();
    const auto listed = [&](const RemoteAccessOwnerDevice& device) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const RemoteAccessOwnerDevice& d) { return d.id == device.id; });
    };
    // Goes from the back, so an erase shifts no row still to be checked.
    for (std::size_t row = devices_.size(); row-- > 0;) {
        if (listed(devices_[row]))
            continue;
        beginRemoveRows({}, int(row), int(row));
        devices_.erase(devices_.begin() + std::ptrdiff_t(row));
        endRemoveRows();
    }
    for (std::size_t row = 0; row < devices.size(); ++row) {
        const RemoteAccessOwnerDevice& device = devices[row];
        // The rows before `row` are in place already.
        const auto from =
            std::find_if(devices_.begin() + std::ptrdiff_t(row), devices_.end(),
                         [&](const RemoteAccessOwnerDevice& d) { return d.id == device.id; });
        if (from == devices_.end()) {
            beginInsertRows({}, int(row), int(row));
            devices_.insert(devices_.begin() + std::ptrdiff_t(row), device);
            endInsertRows();
            continue;
        }
        if (const auto at = std::size_t(from - devices_.begin()); at != row) {
            // The search began at `row`, so a row only ever moves up, and the target needs no
            // adjustment for the row taken out.
            beginMoveRows({}, int(at), int(at), {}, int(row));
            std::rotate(devices_.begin() + std::ptrdiff_t(row), from, from + 1);
            endMoveRows();
        }
        if (devices_[row] != device) {
            devices_[row] = device;
            emit dataChanged(index(int(row)), index(int(row)));
        }
    }
    // Only a list that names a device twice leaves rows over.
    if (devices_.size() > devices.size()) {
        // After A, A, a new list of just A keeps both rows above, and row 1 goes here.
        beginRemoveRows({}, int(devices.size()), int(devices_.size() - 1));
        devices_.resize(devices.size());
        endRemoveRows();
    }
    // Compares only the final size: one row removed and one inserted leave the count unannounced.
    if (devices_.size() != countBefore)
        emit countChanged();
}

int RemoteAccessOwnerDeviceModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(devices_.size());
}

QVariant RemoteAccessOwnerDeviceModel::data(const QModelIndex& index, int role) const {
    // Keeps the row within devices_ for the access below.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const RemoteAccessOwnerDevice& device = devices_[std::size_t(index.row())];
    switch (role) {
        case DeviceIdRole:
            return QString::fromStdString(device.id);
        case NameRole:
            return QString::fromStdString(device.name);
        case LoginUserRole:
            return QString::fromStdString(device.user);
        case VersionRole:
            return qint64(device.version);
        case StatusRole:
            return QString::fromStdString(device.status);
        case HostKeyFingerprintRole:
            return QString::fromStdString(device.hostKeyFingerprint);
        default:
            return {};
    }
}

QHash<int, QByteArray> RemoteAccessOwnerDeviceModel::roleNames() const {
    return {{DeviceIdRole, "deviceId"}, {NameRole, "name"},
            {LoginUserRole, "user"},    {VersionRole, "version"},
            {StatusRole, "status"},     {HostKeyFingerprintRole, "hostKeyFingerprint"}};
}

}  // namespace zellori
