// Text rules the chat model applies to what users and models write: trimming, lines and
// user-perceived characters (grapheme clusters), as opposed to UTF-16 units.
#pragma once

#include <QString>
#include <QStringList>

namespace zellori {

// Without Unicode white space and line breaks at either end.
QString trimmedText(const QString& text);

// The pieces between line breaks (line feed, vertical tab, form feed, carriage return, next line,
// line separator, paragraph separator), empty pieces left out.
QStringList splitAtLineBreaks(const QString& text);

// The first `count` user-perceived characters.
QString firstCharacters(const QString& text, qsizetype count);

}  // namespace zellori
