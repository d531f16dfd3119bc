// The text rules of the transcript's tool rows.
#include "Zellori/ui/transcript_text.h"

#include <string>

#include <nlohmann/json.hpp>

#include "Zellori/core/chats/chat_text.h"

namespace zellori {

namespace {

// Spaces (every space separator) and tabs; line breaks are not horizontal.
bool isHorizontalSpace(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmedHorizontally(const QString& line) {
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && isHorizontalSpace(line[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}

}  // namespace

QString compact(const QString& text) {
    // Lines are dropped while empty, before trimming: a line of spaces still takes its place.
    QStringList lines = splitAtLineBreaks(text);
    for (QString& line : lines)
        line = trimmedHorizontally(line);
    return lines.join(u' ');
}

QString pretty(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    try {
        const nlohmann::json value = nlohmann::json::parse(utf8.begin(), utf8.end());
        // nlohmann::json never escapes "/", and its objects are ordered maps.
        const std::string written = value.dump(2);
        return QString::fromStdString(written);
    } catch (const nlohmann::json::exception&) {
        return text;
    }
}

QString toolName(const QString& text) {
    const qsizetype lineFeed = text.indexOf(u'\n');
    return lineFeed < 0 ? text : text.left(lineFeed);
}

QString toolInput(const QString& text) {
    const qsizetype lineFeed = text.indexOf(u'\n');
    return lineFeed < 0 ? QString() : text.mid(lineFeed + 1);
}

}  // namespace zellori
