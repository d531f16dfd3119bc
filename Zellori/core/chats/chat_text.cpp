// Text rules of the chat model, on the Unicode helpers the other programs use.
#include "Zellori/core/chats/chat_text.h"

#include <string>

#include "common/unicode_text.h"

namespace zellori {

QString trimmedText(const QString& text) {
    const std::string utf8 = text.toStdString();
    const std::string_view trimmed = trimWhiteSpaceAndNewlines(utf8);
    if (trimmed.size() == utf8.size())
        return text;
    return QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size()));
}

QStringList splitAtLineBreaks(const QString& text) {
    QStringList pieces;
    qsizetype begin = 0;
    auto take = [&](qsizetype end) {
        if (end > begin)
            pieces << text.mid(begin, end - begin);
        begin = end + 1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        switch (text[i].unicode()) {
            case 0x000A:
            case 0x000B:
            case 0x000C:
            case 0x000D:
            case 0x0085:
            case 0x2028:
            case 0x2029:
                take(i);
                break;
            default:
                break;
        }
    }
    take(text.size());
    return pieces;
}

QString firstCharacters(const QString& text, qsizetype count) {
    // Each character is at least one UTF-16 unit, so a short text needs no counting.
    if (text.size() <= count)
        return text;
    const std::string utf8 = text.toStdString();
    const std::vector<size_t> boundaries = characterBoundaries(utf8);
    if (boundaries.size() - 1 <= static_cast<size_t>(count))
        return text;
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(boundaries[count]));
}

}  // namespace zellori
