// The sidebar's rows: every chat, newest first, with its preview and busy state.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPointer>

#include "Zellori/core/chats/app_model.h"

namespace zellori {

// The sidebar's second line for a chat: the first non-empty line of its newest user or assistant
// message, without "**" and backquotes, after "You: " for the user's own; "No messages yet"
// without one.
QString previewText(const ChatThread& thread);

class ChatListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app gives its chat list")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged FINAL)

public:
    enum Role { ThreadIdRole = Qt::UserRole + 1, TitleRole, EngineRole, PreviewRole, BusyRole };

    explicit ChatListModel(AppModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    struct Row {
        QUuid id;
        QString title;
        EngineKind engine;
        QString preview;
        bool busy;
        bool operator==(const Row&) const = default;
    };

    // A chat's preview with the message it was made from: kept while that message is unchanged,
    // so a change to one chat makes one preview, not one for every chat.
    struct Preview {
        QUuid messageId;
        QString messageText;
        QString text;
    };

    QList<Row> currentRows();
    QString previewOf(const ChatThread& thread);
    // Brings the rows up to the model's chats: changed rows are updated in place and chats added
    // since are inserted at the top, so the list keeps its scroll position and selection.
    void update();

    AppModel& model_;
    QHash<QUuid, Preview> previews_;
    QList<Row> rows_;
};

}  // namespace zellori
