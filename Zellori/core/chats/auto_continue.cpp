// Auto-continue against a completion rubric.
#include "Zellori/core/chats/auto_continue.h"

#include "Zellori/core/chats/archive.h"
#include "Zellori/core/chats/chat_text.h"

namespace zellori {

// Ties each reply to a fresh token and judges every turn by its last line. begin() fixes the token
// and suffix, endOfTurn() decides without changing any state, and nextPrompt() then records the
// response and counts the turn. That order matters: recorded first, a response would equal
// previousResponse_ and pause the reply.
const QString AutoContinueReply::engineLabel = QStringLiteral("Auto-continue");
const QString AutoContinueReply::pauseNote = QStringLiteral(
    "Auto-continue paused: missing status, repeated response, or 20-turn limit. Review before "
    "resuming.");
const QString AutoContinueReply::continuationRequest = QStringLiteral(
    "Continue the authorized task against the rubric. Verify results; stop for real blockers.");

AutoContinueReply AutoContinueReply::begin(const ChatThread& chat) {
    AutoContinueReply reply;
    const QString rubric = trimmedText(chat.rubric.value_or(QString()));
    reply.active_ = chat.isAutoContinueOn() && !rubric.isEmpty();
    reply.token_ = uppercaseUUID(QUuid::createUuid());
    if (reply.active_) {
        reply.suffix_ =
            QStringLiteral("\nCompletion rubric: ") + rubric +
            QStringLiteral(
                "\nWork within the user's authorized scope. Do not bypass approvals. "
                "End each response with exactly one status line: ") +
            reply.continueLine() + QStringLiteral(" if authorized work remains; ") +
            reply.doneLine() + QStringLiteral(" only when every criterion is verified; ") +
            reply.blockedLine() +
            QStringLiteral(
                " if user input, permission, or recovery is required. Explain evidence or blocker "
                "before that line. Do not stop for routine progress.");
    }
    return reply;
}

AutoContinueReply::Decision AutoContinueReply::endOfTurn(const ChatThread* chat,
                                                         const QString& response) const {
    // Asks the chat again, because it may have been removed or switched off while the turn ran.
    if (!active_ || !chat || !chat->isAutoContinueOn())
        return Decision::endReply;
    const QString trimmed = trimmedText(response);
    const QStringList lines = splitAtLineBreaks(trimmed);
    const QString status = lines.isEmpty() ? QString() : lines.last();
    // The whole line must match, so a done line followed by a full stop leads to a pause instead.
    if (status == doneLine() || status == blockedLine())
        return Decision::endReply;
    // After 19 calls of nextPrompt() the limit is reached, and the twentieth turn pauses even when
    // it ends with the continue line.
    if (status == continueLine() && trimmed != previousResponse_ &&
        continuations_ != maximumContinuations)
        return Decision::continueAfterWait;
    return Decision::pause;
}

QString AutoContinueReply::nextPrompt(const QString& response) {
    previousResponse_ = trimmedText(response);
    ++continuations_;
    return continuationRequest + suffix_;
}

}  // namespace zellori
