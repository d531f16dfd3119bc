// One chat and its transcript: the records the app model keeps in memory and the archive stores.
#pragma once

#include <optional>

#include <QList>
#include <QString>
#include <QUuid>

#include "Zellori/core/engines/engine_event.h"
#include "Zellori/core/engines/engine_kind.h"

namespace zellori {

struct Message {
    enum class Role { user, assistant, tool, system };

    QUuid id;
    Role role = Role::user;
    // The chat's engine label, or "Auto-continue" for prompts the app sends by itself.
    QString engineLabel;
    // For a tool message: the tool's name, a line feed, then its input.
    QString text;

    static Message make(Role role, QString engineLabel, QString text);

    bool operator==(const Message&) const = default;
};

// How a role is stored: "user", "assistant", "tool", "system".
QString rawValue(Message::Role role);
std::optional<Message::Role> messageRoleFromRawValue(const QString& raw);

struct ChatThread {
    QUuid id;
    QString title;
    EngineKind engine = EngineKind::claude;
    QList<Message> messages;
    std::optional<Page> page;
    QString draft;
    std::optional<QString> rubric;
    // Absent means off, as does false.
    std::optional<bool> autoContinue;

    // A fresh chat: "New Claude chat" or "New Codex chat", empty otherwise.
    static ChatThread make(EngineKind engine);

    // "Claude" or "Codex": the label of the chat's messages and of the app's notes.
    QString engineLabel() const { return displayName(engine); }
    bool isAutoContinueOn() const { return autoContinue.value_or(false); }

    bool operator==(const ChatThread&) const = default;
};

}  // namespace zellori
