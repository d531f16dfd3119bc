// The sidebar's rows: every chat, newest first, with its preview and busy state.
#include "Zellori/ui/chat_list_model.h"

#include <algorithm>

#include "Zellori/core/chats/chat_text.h"

namespace zellori {

namespace {

// The newest user or assistant message, the one the preview shows; nullptr without one.
const Message* previewMessage(const ChatThread& thread) {
    // Walks back from the newest message and skips other roles, so a chat holding only those
    // counts as having no messages.
    for (auto message = thread.messages.crbegin(); message != thread.messages.crend(); ++message) {
        if (message->role == Message::Role::user || message->role == Message::Role::assistant)
            return &*message;
    }
    return nullptr;
}

QString previewText(const Message* message) {
    if (!message)
        return QStringLiteral("No messages yet");
    const QStringList lines = splitAtLineBreaks(message->text);
    QString line = lines.isEmpty() ? QString() : lines.first();
    line.remove(QStringLiteral("**")).remove(QLatin1Char('`'));
    return message->role == Message::Role::user ? QStringLiteral("You: ") + line : line;
}

}  // namespace

QString previewText(const ChatThread& thread) {
    return previewText(previewMessage(thread));
}

// rows_ is filled by currentRows, which uses model_ and previews_. Both are declared before rows_
// in the class and so are ready by then; moving rows_ above them would break this.
ChatListModel::ChatListModel(AppModel& model, QObject* parent)
    : QAbstractListModel(parent), model_(model), rows_(currentRows()) {
    connect(&model_, &AppModel::threadsChanged, this, &ChatListModel::update);
    connect(&model_, &AppModel::busyThreadIdsChanged, this, &ChatListModel::update);
}

QString ChatListModel::previewOf(const ChatThread& thread) {
    const Message* message = previewMessage(thread);
    const QUuid messageId = message ? message->id : QUuid();
    const QString messageText = message ? message->text : QString();
    auto cached = previews_.find(thread.id);
    // The id alone is not enough, because a message's text can change under the same id. A chat
    // without a message is cached too, under a null id and an empty text.
    if (cached == previews_.end() || cached->messageId != messageId ||
        cached->messageText != messageText)
        cached = previews_.insert(thread.id, {messageId, messageText, previewText(message)});
    return cached->text;
}

QList<ChatListModel::Row> ChatListModel::currentRows() {
    QList<Row> rows;
    rows.reserve(model_.threads().size());
    for (auto thread = model_.threads().crbegin(); thread != model_.threads().crend(); ++thread) {
        rows << Row{thread->id, thread->title, thread->engine, previewOf(*thread),
                    model_.isBusy(thread->id)};
    }
    // Chats that are gone leave with their previews.
    if (previews_.size() > rows.size()) {
        QHash<QUuid, Preview> kept;
        for (const Row& row : rows)
            kept.insert(row.id, previews_.value(row.id));
        previews_ = std::move(kept);
    }
    return rows;
}

void ChatListModel::update() {
    QList<Row> rows = currentRows();
    const qsizetype added = rows.size() - rows_.size();
    // Old rows must reappear in the same order at the end of the new list. From C, B, A to D, C,
    // B, A, added is 1 and the comparison starts at C. A removed chat makes added negative, which
    // is tested first so that the iterator is never moved before the start. Removals and
    // reorderings lead to a full reset.
    const bool sameChats =
        added >= 0 && std::equal(rows_.cbegin(), rows_.cend(), rows.cbegin() + added,
                                 [](const Row& a, const Row& b) { return a.id == b.id; });
    if (!sameChats) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        emit countChanged();
        return;
    }
    if (added > 0) {
        beginInsertRows({}, 0, int(added - 1));
        // Only the new rows go in between the begin and end calls, as views expect exactly the
        // announced change. Old rows keep their old content until the loop below.
        rows_ = rows.mid(0, added) + rows_;
        endInsertRows();
        emit countChanged();
    }
    // Both lists now have the same length and order, so one index fits both. The loop skips the
    // rows just inserted, and unchanged rows send no signal.
    for (qsizetype i = added; i < rows.size(); ++i) {
        if (rows_[i] == rows[i])
            continue;
        rows_[i] = rows[i];
        emit dataChanged(index(int(i)), index(int(i)));
    }
}

int ChatListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
    // Refuses invalid, out-of-range and child indexes before the row is used to index the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = rows_[index.row()];
    switch (role) {
        case ThreadIdRole:
            return row.id.toString(QUuid::WithoutBraces);
        case TitleRole:
            return row.title;
        case EngineRole:
            return rawValue(row.engine);
        case PreviewRole:
            return row.preview;
        case BusyRole:
            return row.busy;
        default:
            return {};
    }
}

QHash<int, QByteArray> ChatListModel::roleNames() const {
    return {{ThreadIdRole, "threadId"},
            {TitleRole, "title"},
            {EngineRole, "engine"},
            {PreviewRole, "preview"},
            {BusyRole, "busy"}};
}

}  // namespace zellori
