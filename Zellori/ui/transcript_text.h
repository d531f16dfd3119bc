// The text rules of the transcript's tool rows: a tool message split into name and input, and
// the input shown on one line or pretty-printed as JSON.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace zellori {

// The lines between line breaks, empty ones dropped, each without spaces and tabs at its ends,
// joined with single spaces.
QString compact(const QString& text);

// The text read as JSON (a bare scalar at top level included) and written again indented by two
// spaces, object keys in ascending order and "/" not escaped; the text itself when it is not JSON.
QString pretty(const QString& text);

// A tool message is the tool's name, a line feed, then its input. Only line feeds separate here,
// so a carriage return before the first line feed stays part of the name.
QString toolName(const QString& text);
QString toolInput(const QString& text);

// The same functions for the views.
class TranscriptText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString compact(const QString& text) const { return zellori::compact(text); }
    Q_INVOKABLE QString pretty(const QString& text) const { return zellori::pretty(text); }
    Q_INVOKABLE QString toolName(const QString& text) const { return zellori::toolName(text); }
    Q_INVOKABLE QString toolInput(const QString& text) const { return zellori::toolInput(text); }
};

}  // namespace zellori
