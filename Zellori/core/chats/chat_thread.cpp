// One chat and its transcript.
#include "Zellori/core/chats/chat_thread.h"

namespace zellori {

// Gives each message a fresh random identifier, so two messages with the same role, label and text
// still compare unequal under the defaulted comparison.
Message Message::make(Role role, QString engineLabel, QString text) {
    return {QUuid::createUuid(), role, std::move(engineLabel), std::move(text)};
}

QString rawValue(Message::Role role) {
    switch (role) {
        case Message::Role::user:
            return QStringLiteral("user");
        case Message::Role::assistant:
            return QStringLiteral("assistant");
        case Message::Role::tool:
            return QStringLiteral("tool");
        case Message::Role::system:
            return QStringLiteral("system");
    }
    return {};
}

// Looks the text up through rawValue, so reading and writing share one spelling. The match is
// exact: "User" or an empty text gives nullopt. A new role must join this list as well as the
// switch, or its stored form could not be read back.
std::optional<Message::Role> messageRoleFromRawValue(const QString& raw) {
    for (Message::Role role : {Message::Role::user, Message::Role::assistant, Message::Role::tool,
                               Message::Role::system}) {
        if (raw == rawValue(role))
            return role;
    }
    return std::nullopt;
}

ChatThread ChatThread::make(EngineKind engine) {
    ChatThread thread;
    thread.id = QUuid::createUuid();
    thread.title = QStringLiteral("New ") + displayName(engine) + QStringLiteral(" chat");
    thread.engine = engine;
    return thread;
}

}  // namespace zellori
