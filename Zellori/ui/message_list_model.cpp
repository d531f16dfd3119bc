// The messages of the chat on screen as a list model for the transcript.
#include "Zellori/ui/message_list_model.h"

namespace zellori {

// Holds a copy of one chat's messages and serves it to a view row by row. setThread compares the
// given thread with that copy and chooses between a reset, an insert at the end and no signal at
// all; rowCount and data then read only the copy, so the thread's address is not kept.
void MessageListModel::setThread(const ChatThread* thread) {
    const QUuid id = thread ? thread->id : QUuid();
    const QList<Message> messages = thread ? thread->messages : QList<Message>();
    const qsizetype shown = messages_.size();
    // The last shown id stands for the rows before it: with 3 rows shown and 5 messages given,
    // index 2 must match, then rows 3 to 4 are inserted. The size test comes first to keep that
    // index in range.
    const bool grows = id == threadId_ && messages.size() >= shown &&
                       (shown == 0 || messages[shown - 1].id == messages_[shown - 1].id);
    if (!grows) {
        beginResetModel();
        threadId_ = id;
        messages_ = messages;
        endResetModel();
    } else if (messages.size() > shown) {
        beginInsertRows({}, int(shown), int(messages.size() - 1));
        messages_ = messages;
        endInsertRows();
    }
}

int MessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(messages_.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Message& message = messages_[index.row()];
    switch (role) {
        case MessageIdRole:
            return message.id.toString(QUuid::WithoutBraces);
        case RoleRole:
            return rawValue(message.role);
        case TextRole:
            return message.text;
        case EngineLabelRole:
            return message.engineLabel;
        default:
            return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
    return {{MessageIdRole, "messageId"},
            {RoleRole, "role"},
            {TextRole, "text"},
            {EngineLabelRole, "engineLabel"}};
}

}  // namespace zellori
