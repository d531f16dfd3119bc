// Small decisions of the page inspector kept out of QML so they can be tested as tables: the size
// of the sheet that shows a page image enlarged, and the symbol before the page address.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QSizeF>
#include <QString>

namespace zellori {

// The enlarged image's sheet: the image plus its padding and the "Done" row, within
// 480×360 … 1000×800 (a larger image is scaled down to fit).
QSizeF enlargedImageSheetSize(QSizeF imageSize);

// "lock.fill" for an https address, "globe" for any other.
QString addressSymbol(const QString& uri);

class PageInspectorLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QSizeF sheetSize(qreal imageWidth, qreal imageHeight) const {
        return enlargedImageSheetSize({imageWidth, imageHeight});
    }
    Q_INVOKABLE QString addressSymbol(const QString& uri) const {
        return zellori::addressSymbol(uri);
    }
};

}  // namespace zellori
