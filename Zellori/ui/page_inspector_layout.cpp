// Small decisions of the page inspector: the enlarged image's sheet size and the address symbol.
#include "Zellori/ui/page_inspector_layout.h"

#include <algorithm>

namespace zellori {

QSizeF enlargedImageSheetSize(QSizeF imageSize) {
    constexpr qreal minimumWidth = 480, minimumHeight = 360;
    // 16 points of padding on either side; in height also the divider and the "Done" row.
    const qreal idealWidth = std::min(imageSize.width() + 32, 1000.0);
    const qreal idealHeight = std::min(imageSize.height() + 90, 800.0);
    return {std::max(minimumWidth, idealWidth), std::max(minimumHeight, idealHeight)};
}

QString addressSymbol(const QString& uri) {
    return uri.startsWith(QLatin1String("https://")) ? QStringLiteral("lock.fill")
                                                     : QStringLiteral("globe");
}

}  // namespace zellori
