// Hands the Markdown renderer to the views: the blocks of a text as plain maps, and each block's
// inline Markdown as rich text the text views can show.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

namespace zellori {

class MarkdownBlocks : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // One map per block of `text`, in order, with "kind" ("heading", "paragraph", "list", "quote",
    // "code", "table" or "rule") and the case's payload: "level" and "text"; "text"; "items"
    // (maps "marker", "text", "depth"); "text"; "language" and "code"; "rows" (lists of strings).
    Q_INVOKABLE static QVariantList parse(const QString& text);

    // One block's text with its inline Markdown (emphasis, strong emphasis, code spans, links,
    // strikethrough) styled, as HTML for a rich-text view. Line breaks and runs of spaces stay as
    // written; nothing else of Markdown applies (no block syntax, no images, no raw HTML), and a
    // text the inline parser gives nothing for is shown as written. `lineSpacing` is the extra
    // space between lines, in pixels.
    Q_INVOKABLE static QString inlineText(const QString& text, qreal lineSpacing = 0);

    // Plain text as HTML for a rich-text view, unstyled, with every space and line break kept.
    Q_INVOKABLE static QString plainText(const QString& text, qreal lineSpacing = 0);

    // Whether a link in rendered text may be handed to the desktop to open: web and mail
    // addresses only, since the text comes from a model or an outside service.
    Q_INVOKABLE static bool isOpenableLink(const QString& link);
};

// The Markdown the inline parser is given for `text`: each line's block syntax escaped, leading
// spaces kept as non-breaking spaces and each line break made a hard break.
QString inlineMarkdownSource(const QString& text);

}  // namespace zellori
