// The pictures of the views' symbols, "image://symbol/<name>/<colour>": the symbol's file drawn
// at the size asked for in one colour (`#` and its hex digits, without the `#`). Every symbol of
// one name, size and colour is drawn once and shared by the views that show it, where each
// tinted icon image drew and held a picture of its own.
#pragma once

#include <QQuickImageProvider>

class QQmlEngine;

namespace zellori {

class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider();

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    static void registerWith(QQmlEngine& engine);
};

}  // namespace zellori
