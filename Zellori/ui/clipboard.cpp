// The system clipboard for the views.
#include "Zellori/ui/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include "Zellori/ui/page_view.h"

namespace zellori {

// Puts text or a held page image on the system clipboard, replacing what was there.
void Clipboard::setText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void Clipboard::setImage(const QString& imageSource) {
    static const QString prefix = QStringLiteral("image://page/");
    if (!imageSource.startsWith(prefix))
        return;
    const QImage image = PageView::image(imageSource.mid(prefix.size()));
    if (image.isNull())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setImage(image);
}

}  // namespace zellori
