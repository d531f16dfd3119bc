// The open page of the chat on screen, as the page inspector reads it: its address, markdown,
// controls and decoded images.
#pragma once

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantList>

#include "Zellori/core/engines/engine_event.h"

class QQmlEngine;

namespace zellori {

class PageView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The selected chat gives its page")
    Q_PROPERTY(bool present READ present NOTIFY changed FINAL)
    Q_PROPERTY(QString uri READ uri NOTIFY changed FINAL)
    Q_PROPERTY(QString markdown READ markdown NOTIFY changed FINAL)
    // One map per control, in page order: "name", "kind" ("query" or "mutation"), "inputSchema".
    Q_PROPERTY(QVariantList controls READ controls NOTIFY changed FINAL)
    // One map per image that decoded: "number" (its place among all the page's images, from 1),
    // "source" (an image:// address), "width" and "height" in pixels.
    Q_PROPERTY(QVariantList images READ images NOTIFY changed FINAL)

public:
    using QObject::QObject;
    ~PageView() override;

    // Shows `page`; nothing changes (and nothing is redrawn) when it equals the page shown.
    void setPage(const std::optional<Page>& page);

    bool present() const { return page_.has_value(); }
    QString uri() const { return page_ ? page_->uri : QString(); }
    QString markdown() const { return page_ ? page_->markdown : QString(); }
    QVariantList controls() const;
    QVariantList images() const { return images_; }

    // The decoded image of a live PageView whose address in `images` is "image://page/" + `id`,
    // or a null image.
    static QImage image(const QString& id);
    // Serves the decoded images to `engine` under image://page/.
    static void registerImageProvider(QQmlEngine& engine);

signals:
    void changed();

private:
    // Drops this view's images from the provider's store.
    void forgetImages();

    std::optional<Page> page_;
    QVariantList images_;
    QStringList imageIds_;
};

}  // namespace zellori
