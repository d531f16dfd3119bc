// Reports a view's frame to the snapshot registry while the snapshot mode is on.
#include "Zellori/ui/layout_probe.h"

#include <QQuickItem>
#include <QQuickWindow>

#include "Zellori/ui/snapshot.h"

namespace zellori {

// Turns geometry, visibility, window and name changes of the parent item into frame reports,
// queued so that a burst of changes gives one report. If the parent is no item, or snapshot mode
// is off at construction, nothing is connected.
LayoutProbe::LayoutProbe(QObject* parent)
    : QObject(parent), item_(qobject_cast<QQuickItem*>(parent)) {
    if (!item_ || !Snapshot::isOn())
        return;
    for (auto signal : {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged,
                        &QQuickItem::heightChanged, &QQuickItem::visibleChanged})
        connect(item_, signal, this, &LayoutProbe::scheduleReport);
    connect(item_, &QQuickItem::windowChanged, this, &LayoutProbe::scheduleReport);
}

void LayoutProbe::setName(const QString& name) {
    if (name == name_)
        return;
    name_ = name;
    emit nameChanged();
    scheduleReport();
}

void LayoutProbe::scheduleReport() {
    if (scheduled_ || !item_ || !Snapshot::isOn())
        return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &LayoutProbe::report, Qt::QueuedConnection);
}

void LayoutProbe::report() {
    // Cleared before the checks, so a report skipped because the item is hidden or has no window
    // doesn't block the next one.
    scheduled_ = false;
    if (item_ && !name_.isEmpty() && item_->window() && item_->isVisible() && Snapshot::isOn())
        Snapshot::reportFrame(name_, item_);
}

}  // namespace zellori
