// The system clipboard for the views: copy buttons and context menus put plain text or a page
// image on it through here, so QML never has to borrow a text field to copy.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace zellori {

class Clipboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Clears the clipboard and puts `text` on it as plain text.
    Q_INVOKABLE void setText(const QString& text);
    // Clears the clipboard and puts the decoded page image behind `imageSource` (an
    // "image://page/<id>" address) on it. Addresses of other kinds, or of images no longer held,
    // leave the clipboard as it was.
    Q_INVOKABLE void setImage(const QString& imageSource);
};

}  // namespace zellori
