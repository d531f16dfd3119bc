// Creates views of the app's QML module in a window, as the app shows them, for tests.
#pragma once

#include <chrono>
#include <memory>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QVariantMap>

namespace zellori::testing {

class QmlFixture {
public:
    QmlFixture();
    ~QmlFixture();

    // Creates the view in `file` (such as "PageInspector.qml") with `properties`, fills a shown
    // window of `size` with it and lets it lay out. Fails the test and gives nullptr on errors.
    QQuickItem* create(const QString& file, const QVariantMap& properties = {},
                       QSize size = {800, 600});

    // Lets bindings, layouts and queued work settle, processing events for `duration`.
    static void settle(std::chrono::milliseconds duration = std::chrono::milliseconds(50));
    // Clicks the middle of `item`, which must exist, and lets the result settle.
    void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton);
    // The first object under `root`, depth first, whose objectName is `name`.
    static QObject* find(QObject* root, const QString& name);
    // Every visible item under `root` with objectName `name`, in tree order.
    static QList<QQuickItem*> findAll(QObject* root, const QString& name);

    QQmlEngine& engine() { return engine_; }
    QQuickWindow& window() { return window_; }

private:
    QQmlEngine engine_;
    QQuickWindow window_;
    std::unique_ptr<QQuickItem> root_;
};

}  // namespace zellori::testing
