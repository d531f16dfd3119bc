// The messages of the chat on screen as a list model for the transcript.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QList>
#include <QUuid>

#include "Zellori/core/chats/chat_thread.h"

namespace zellori {

class MessageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The selected chat gives its messages")

public:
    enum Role { MessageIdRole = Qt::UserRole + 1, RoleRole, TextRole, EngineLabelRole };

    using QAbstractListModel::QAbstractListModel;

    // Shows the messages of `thread`, or none. Messages are never edited, so the same chat with
    // more messages only inserts the new rows; anything else rebuilds the list.
    void setThread(const ChatThread* thread);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QUuid threadId_;
    QList<Message> messages_;
};

}  // namespace zellori
