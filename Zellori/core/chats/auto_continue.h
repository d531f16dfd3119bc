// Auto-continue: while a chat's rubric is switched on, every prompt of a reply obliges the model
// to end with one of three status lines carrying a token fresh for the reply, and the last line
// of each turn decides whether the app sends another turn by itself.
#pragma once

#include <QString>

#include "Zellori/core/chats/chat_thread.h"

namespace zellori {

class AutoContinueReply {
public:
    enum class Decision { endReply, pause, continueAfterWait };

    // One reply cannot have more turns than the user's prompt and this many continuations.
    static constexpr int maximumContinuations = 19;
    static const QString engineLabel;
    static const QString pauseNote;
    static const QString continuationRequest;

    // Decided once per reply, from the chat as the reply begins.
    static AutoContinueReply begin(const ChatThread& chat);

    bool isActive() const { return active_; }
    const QString& token() const { return token_; }
    QString continueLine() const { return QStringLiteral("CONTINUE-") + token_; }
    QString doneLine() const { return QStringLiteral("DONE-") + token_; }
    QString blockedLine() const { return QStringLiteral("BLOCKED-") + token_; }
    // Appended to every prompt of an active reply; empty otherwise.
    const QString& suffix() const { return suffix_; }
    int continuations() const { return continuations_; }

    // After a turn ended without failure: `chat` as it is now (null when gone), and the turn's
    // assistant texts joined without separator.
    Decision endOfTurn(const ChatThread* chat, const QString& response) const;

    // The prompt of the next turn; counts it and remembers `response` for the repeat check.
    QString nextPrompt(const QString& response);

private:
    bool active_ = false;
    QString token_;
    QString suffix_;
    QString previousResponse_;
    int continuations_ = 0;
};

}  // namespace zellori
