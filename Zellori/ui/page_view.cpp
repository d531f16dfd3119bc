// The open page of the chat on screen, as the page inspector reads it.
#include "Zellori/ui/page_view.h"

#include <QHash>
#include <QMutex>
#include <QQmlEngine>
#include <QQuickImageProvider>

namespace zellori {
namespace {

// Decoded images by id, for the image provider. Only the UI thread decodes; the provider may
// read from the scene graph's loader thread, hence the lock.
struct DecodedImages {
    QMutex mutex;
    QHash<QString, QImage> images;
    quint64 generation = 0;
};

DecodedImages& decodedImages() {
    static DecodedImages registry;
    return registry;
}

class PageImageProvider : public QQuickImageProvider {
public:
    PageImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override {
        QImage image = PageView::image(id);
        if (size)
            *size = image.size();
        if (!image.isNull() && requestedSize.isValid())
            return image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return image;
    }
};

}  // namespace

void PageView::setPage(const std::optional<Page>& page) {
    if (page == page_)
        return;
    page_ = page;
    images_.clear();
    DecodedImages& registry = decodedImages();
    {
        QMutexLocker lock(&registry.mutex);
        registry.images.clear();
        ++registry.generation;
    }
    if (page_) {
        int number = 0;
        for (const PageImage& pageImage : page_->images) {
            ++number;
            const auto bytes = QByteArray::fromBase64Encoding(
                pageImage.data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            QImage image;
            if (!bytes || !image.loadFromData(*bytes))
                continue;
            QMutexLocker lock(&registry.mutex);
            const QString id = QStringLiteral("%1/%2").arg(registry.generation).arg(number);
            registry.images.insert(id, image);
            images_ << QVariantMap{{"number", number},
                                   {"source", QStringLiteral("image://page/") + id},
                                   {"width", image.width()},
                                   {"height", image.height()}};
        }
    }
    emit changed();
}

QVariantList PageView::controls() const {
    QVariantList controls;
    if (page_) {
        for (const Control& control : page_->controls) {
            controls << QVariantMap{{"name", control.name},
                                    {"kind", rawValue(control.kind)},
                                    {"inputSchema", control.inputSchema}};
        }
    }
    return controls;
}

QImage PageView::image(const QString& id) {
    DecodedImages& registry = decodedImages();
    QMutexLocker lock(&registry.mutex);
    return registry.images.value(id);
}

void PageView::registerImageProvider(QQmlEngine& engine) {
    engine.addImageProvider(QStringLiteral("page"), new PageImageProvider);
}

}  // namespace zellori
