// `LayoutProbe.name: "composer"` on a view reports its frame to the snapshot registry whenever
// its geometry changes, while the snapshot mode is on; otherwise it does nothing.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

class QQuickItem;

namespace zellori {

class LayoutProbe : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("LayoutProbe is only used as an attached property")
    QML_ATTACHED(LayoutProbe)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged FINAL)

public:
    explicit LayoutProbe(QObject* parent);

    static LayoutProbe* qmlAttachedProperties(QObject* object) { return new LayoutProbe(object); }

    QString name() const { return name_; }
    void setName(const QString& name);

signals:
    void nameChanged();

private:
    // Reports once the current change has settled: an item is created visible and at the
    // origin before its bindings place or hide it.
    void scheduleReport();
    void report();

    QQuickItem* item_;
    QString name_;
    bool scheduled_ = false;
};

}  // namespace zellori
