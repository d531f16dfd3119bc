// The core's objects that the views reach through `App`, under their own names in QML: the core
// has no QML of its own, and QML never makes these objects.
#pragma once

#include <QtQml/qqml.h>
#include <QObject>

#include "Zellori/core/remote_access/access_controller.h"
#include "Zellori/core/remote_access/owner_approvals.h"
#include "Zellori/core/remote_access/owner_device_model.h"
#include "Zellori/core/updates/zellori_updater.h"

namespace zellori {

struct RemoteAccessControllerForeign {
    Q_GADGET
    QML_FOREIGN(zellori::RemoteAccessController)
    QML_NAMED_ELEMENT(RemoteAccessController)
    QML_UNCREATABLE("The app gives its remote-access controller")
};

struct RemoteAccessOwnerApprovalsForeign {
    Q_GADGET
    QML_FOREIGN(zellori::RemoteAccessOwnerApprovals)
    QML_NAMED_ELEMENT(RemoteAccessOwnerApprovals)
    QML_UNCREATABLE("The app gives its owner approvals")
};

struct RemoteAccessOwnerDeviceModelForeign {
    Q_GADGET
    QML_FOREIGN(zellori::RemoteAccessOwnerDeviceModel)
    QML_NAMED_ELEMENT(RemoteAccessOwnerDeviceModel)
    QML_UNCREATABLE("The owner approvals give their device list")
};

struct ZelloriUpdaterForeign {
    Q_GADGET
    QML_FOREIGN(zellori::ZelloriUpdater)
    QML_NAMED_ELEMENT(ZelloriUpdater)
    QML_UNCREATABLE("The app gives its updater")
};

}  // namespace zellori
