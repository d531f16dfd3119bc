// Hands the Markdown renderer to the views. Inline Markdown goes through Qt's own parser, given
// only what it may style: every block construct is escaped first, and the parsed document is
// written back out as a small rich text of emphasis, code, strikethrough and links, so no image
// or raw HTML from a reply or a page ever reaches a text view.
#include "Zellori/ui/markdown/markdown_blocks.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>

#include "Zellori/ui/markdown/block_scanner.h"

namespace zellori {

namespace {

constexpr QChar noBreakSpace(0x00A0);
// Strikethrough, the one extension of the inline rules; raw HTML stays text.
constexpr int strikethroughFeature = 0x0200;

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

bool consistsOf(QStringView text, QStringView characters) {
    return std::all_of(text.begin(), text.end(), [&](QChar c) { return characters.contains(c); });
}

// `line` (without its indentation) with a backslash before whatever would make the inline
// parser start a block (heading, quote, list, rule, setext underline, fence, table, link
// reference definition) instead of styling the line's text.
QString escapeBlockStart(const QString& line) {
    if (line.isEmpty())
        return line;
    const QChar first = line[0];
    const auto escapedAt = [&](qsizetype at) { return line.first(at) + u'\\' + line.sliced(at); };
    if (first == u'#' || first == u'>')
        return escapedAt(0);
    if (QStringView(u"-+*_=").contains(first)) {
        const bool marker = line.size() == 1 || isBlank(line[1]);
        const bool rule = consistsOf(line, QString(first) + QStringLiteral(" \t"));
        if ((marker && first != u'_' && first != u'=') || rule)
            return escapedAt(0);
    }
    if (QStringView(u"|:-").contains(first) && line.contains(u'-') && consistsOf(line, u"|:- \t"))
        return escapedAt(0);
    if (first == u'`' || first == u'~') {
        qsizetype run = 0;
        while (run < line.size() && line[run] == first)
            ++run;
        if (run >= 3 && (first == u'~' || !line.sliced(run).contains(u'`')))
            return escapedAt(0);
    }
    if (first.isDigit()) {
        static const QRegularExpression ordered(QStringLiteral("^[0-9]{1,9}([.)])(?:[ \\t]|$)"));
        if (QRegularExpressionMatch match = ordered.match(line); match.hasMatch())
            return escapedAt(match.capturedStart(1));
    }
    if (first == u'[') {
        static const QRegularExpression definition(QStringLiteral("^\\[[^\\]]+\\]:"));
        if (definition.match(line).hasMatch())
            return escapedAt(0);
    }
    return line;
}

// Text for HTML in a pre-wrap block: escaped, with line breaks as <br>.
QString htmlText(const QString& text) {
    QString html = text.toHtmlEscaped();
    html.replace(QChar::LineSeparator, QStringLiteral("<br>"));
    html.replace(u'\n', QStringLiteral("<br>"));
    html.remove(QChar::ObjectReplacementCharacter);
    return html;
}

QString blockHtml(const QString& body, qreal lineSpacing) {
    QString style = QStringLiteral("white-space: pre-wrap;");
    if (lineSpacing > 0)
        style += QStringLiteral(" -qt-line-height-type: line-distance; line-height: %1px;")
                     .arg(lineSpacing);
    return QStringLiteral("<div style=\"%1\">%2</div>").arg(style, body);
}

// The monospaced family as the font database resolves it: a generic name such as "monospace" is
// not resolved the same way by every text view.
QString monospaceFamily() {
    static const QString family =
        QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
    return family;
}

bool isCode(const QTextCharFormat& format) {
    return format.fontFixedPitch() ||
           format.fontFamilies().toStringList().contains(
               QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}

QString fragmentHtml(const QTextFragment& fragment) {
    const QTextCharFormat format = fragment.charFormat();
    QString text = format.isImageFormat() ? format.property(QTextFormat::ImageAltText).toString()
                                          : fragment.text();
    QString html = htmlText(text);
    if (html.isEmpty())
        return html;
    if (isCode(format)) {
        html = QStringLiteral("<span style=\"font-family: '%1'\">%2</span>")
                   .arg(monospaceFamily().toHtmlEscaped(), html);
    }
    if (format.fontStrikeOut())
        html = QStringLiteral("<s>") + html + QStringLiteral("</s>");
    if (format.fontItalic())
        html = QStringLiteral("<i>") + html + QStringLiteral("</i>");
    if (format.fontWeight() >= QFont::DemiBold)
        html = QStringLiteral("<b>") + html + QStringLiteral("</b>");
    if (format.isAnchor() && !format.anchorHref().isEmpty()) {
        html =
            QStringLiteral("<a href=\"%1\">%2</a>").arg(format.anchorHref().toHtmlEscaped(), html);
    }
    return html;
}

}  // namespace

QVariantList MarkdownBlocks::parse(const QString& text) {
    QVariantList blocks;
    for (const Block& block : Block::parse(text)) {
        QVariantMap map{{QStringLiteral("kind"), kindName(block.kind())}};
        if (const auto* heading = block.as<Block::Heading>()) {
            map.insert(QStringLiteral("level"), heading->level);
            map.insert(QStringLiteral("text"), heading->text);
        } else if (const auto* paragraph = block.as<Block::Paragraph>()) {
            map.insert(QStringLiteral("text"), paragraph->text);
        } else if (const auto* list = block.as<Block::List>()) {
            QVariantList items;
            for (const Block::Item& item : list->items) {
                items << QVariantMap{{QStringLiteral("marker"), item.marker},
                                     {QStringLiteral("text"), item.text},
                                     {QStringLiteral("depth"), item.depth}};
            }
            map.insert(QStringLiteral("items"), items);
        } else if (const auto* quote = block.as<Block::Quote>()) {
            map.insert(QStringLiteral("text"), quote->text);
        } else if (const auto* code = block.as<Block::Code>()) {
            map.insert(QStringLiteral("language"), code->language);
            map.insert(QStringLiteral("code"), code->code);
        } else if (const auto* table = block.as<Block::Table>()) {
            QVariantList rows;
            for (const QStringList& row : table->rows)
                rows << QVariant(row);
            map.insert(QStringLiteral("rows"), rows);
        }
        blocks << map;
    }
    return blocks;
}

QString inlineMarkdownSource(const QString& text) {
    QStringList lines;
    for (QStringView line : QStringView(text).split(u'\n')) {
        QString indent;
        qsizetype start = 0;
        for (; start < line.size() && isBlank(line[start]); ++start)
            indent += QString(line[start] == u'\t' ? 4 : 1, noBreakSpace);
        lines << indent + escapeBlockStart(line.sliced(start).toString());
    }
    return lines.join(QStringLiteral("  \n"));
}

QString MarkdownBlocks::inlineText(const QString& text, qreal lineSpacing) {
    QTextDocument document;
    document.setMarkdown(
        inlineMarkdownSource(text),
        QTextDocument::MarkdownFeatures(QTextDocument::MarkdownNoHTML | strikethroughFeature));
    QString body;
    QString shown;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block != document.begin())
            body += QStringLiteral("<br>");
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            body += fragmentHtml(fragment.fragment());
            shown += fragment.fragment().text();
        }
    }
    // The inline parser swallowed everything there was to show: show the text as written.
    if (shown.trimmed().isEmpty() && !text.trimmed().isEmpty())
        return plainText(text, lineSpacing);
    return blockHtml(body, lineSpacing);
}

QString MarkdownBlocks::plainText(const QString& text, qreal lineSpacing) {
    return blockHtml(htmlText(text), lineSpacing);
}

bool MarkdownBlocks::isOpenableLink(const QString& link) {
    const QString scheme = QUrl(link).scheme().toLower();
    return scheme == u"http" || scheme == u"https" || scheme == u"mailto";
}

}  // namespace zellori
