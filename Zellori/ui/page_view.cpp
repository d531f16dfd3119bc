// The open page of the chat on screen, as the page inspector reads it.
#include "Zellori/ui/page_view.h"

#include <QHash>
#include <QMutex>
#include <QQmlEngine>
#include <QQuickImageProvider>

namespace zellori {
namespace {

// Decoded images of every live PageView by id, for the image provider. Only the UI thread
// decodes; the provider may read from the scene graph's loader thread, hence the lock. Each
// decoded page gets a fresh id prefix, so a new page never shows an image cached for an old one.
struct DecodedImages {
    QMutex mutex;
    QHash<QString, QImage> images;
    quint64 lastPage = 0;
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

PageView::~PageView() {
    forgetImages();
}

void PageView::setPage(const std::optional<Page>& page) {
    if (page == page_)
        return;
    page_ = page;
    forgetImages();
    if (page_) {
        DecodedImages& registry = decodedImages();
        quint64 pageKey;
        {
            QMutexLocker lock(&registry.mutex);
            pageKey = ++registry.lastPage;
        }
        int number = 0;
        for (const PageImage& pageImage : page_->images) {
            ++number;
            const auto bytes = QByteArray::fromBase64Encoding(
                pageImage.data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            QImage image;
            if (!bytes || !image.loadFromData(*bytes))
                continue;
            const QString id = QStringLiteral("%1/%2").arg(pageKey).arg(number);
            {
                QMutexLocker lock(&registry.mutex);
                registry.images.insert(id, image);
            }
            imageIds_ << id;
            images_ << QVariantMap{{"number", number},
                                   {"source", QStringLiteral("image://page/") + id},
                                   {"width", image.width()},
                                   {"height", image.height()}};
        }
    }
    emit changed();
}

void PageView::forgetImages() {
    images_.clear();
    if (imageIds_.isEmpty())
        return;
    DecodedImages& registry = decodedImages();
    QMutexLocker lock(&registry.mutex);
    for (const QString& id : std::as_const(imageIds_))
        registry.images.remove(id);
    imageIds_.clear();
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
