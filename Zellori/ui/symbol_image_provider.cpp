#include "Zellori/ui/symbol_image_provider.h"

#include <QColor>
#include <QImageReader>
#include <QPainter>
#include <QQmlEngine>

namespace zellori {

SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    const QString name = id.left(slash);
    const QColor colour(QLatin1Char('#') + id.mid(slash + 1));
    if (slash <= 0 || name.contains(QLatin1Char('/')) || !colour.isValid())
        return {};
    QImageReader reader(QStringLiteral(":/symbols/%1.svg").arg(name));
    // Drawn to fit the size asked for, keeping the symbol's proportions, as images are.
    if (requestedSize.isValid() && reader.size().isValid())
        reader.setScaledSize(reader.size().scaled(requestedSize, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    // A transparent colour leaves the symbol in the colours of its file.
    if (colour.alpha() > 0) {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
    }
    if (size)
        *size = image.size();
    return image;
}

void SymbolImageProvider::registerWith(QQmlEngine& engine) {
    engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
}

}  // namespace zellori
