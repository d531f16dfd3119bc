// Creates views of the app's QML module in a window, for tests.
#include "Zellori/ui/tests/qml_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QTest>

#include "Zellori/ui/zellori_app.h"

namespace zellori::testing {

// The engine is prepared once, before create() can load any document with it.
QmlFixture::QmlFixture() {
    ZelloriApp::prepareEngine(engine_);
}

// The view is deleted while the window it sits in and the engine that made it still exist,
// whatever order the members are declared in.
QmlFixture::~QmlFixture() {
    root_.reset();
}

// The fixture owns the returned item, which lives until the next create() or the fixture's end. On
// failure it records why and returns null.
QQuickItem* QmlFixture::create(const QString& file, const QVariantMap& properties, QSize size) {
    QQmlComponent component(&engine_, ZelloriApp::documentUrl(file));
    std::unique_ptr<QObject> object(component.createWithInitialProperties(properties));
    auto* item = qobject_cast<QQuickItem*>(object.get());
    if (!item) {
        ADD_FAILURE() << "cannot create " << file.toStdString() << ": "
                      << component.errorString().toStdString();
        return nullptr;
    }
    // Ownership moves from object to root_ only once the cast has succeeded; a created object that
    // is not an item is deleted on the early return. resetting root_ also deletes the view made
    // before.
    object.release();
    root_.reset(item);
    window_.resize(size);
    // This sets only the visual parent, so the window shows the item without owning it.
    item->setParentItem(window_.contentItem());
    item->setSize(size);
    window_.show();
    settle();
    return item;
}

// Runs events for the full duration, even when none are left, so timers and animations get real
// time to move on.
void QmlFixture::settle(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void QmlFixture::click(QQuickItem* item, Qt::MouseButton button) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(&window_, button, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    settle();
}

// Searches depth first and returns the first match, hidden items included. Visual children and
// QObject children are both walked, since an object can be in one tree and not in the other.
QObject* QmlFixture::find(QObject* root, const QString& name) {
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
        for (QQuickItem* child : item->childItems()) {
            if (QObject* found = find(child, name))
                return found;
        }
    }
    for (QObject* child : root->children()) {
        if (QObject* found = find(child, name))
            return found;
    }
    return nullptr;
}

// Unlike find(), this walks visual children only and keeps just the visible matches; a root that
// is not an item gives an empty list.
QList<QQuickItem*> QmlFixture::findAll(QObject* root, const QString& name) {
    QList<QQuickItem*> found;
    auto* item = qobject_cast<QQuickItem*>(root);
    if (!item)
        return found;
    if (item->objectName() == name && item->isVisible())
        found << item;
    for (QQuickItem* child : item->childItems())
        found << findAll(child, name);
    return found;
}

}  // namespace zellori::testing
