// Auto-continue: the rubric instructions in the prompt, the status line read after each turn,
// continuation prompts, the pause note and the limits, through a scripted engine.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "Zellori/core/chats/auto_continue.h"
#include "testing/scripted_engine.h"

namespace zellori {
namespace {

using testing::ScriptedModel;
using testing::ScriptedTurn;
using testing::textTurn;

// The reply's token, read from the instructions in the prompt.
QString tokenIn(const QString& prompt) {
    // The group takes exactly 36 upper-case hexadecimal digits or dashes and needs a space after
    // them, which is how the instructions write it: "CONTINUE-<token> if authorized work remains".
    // Being static, the pattern is compiled once.
    static const QRegularExpression pattern(QStringLiteral("CONTINUE-([0-9A-F-]{36}) "));
    // Without a match this is an empty string, so a prompt that carries no instructions gives the
    // script an empty token.
    return pattern.match(prompt).captured(1);
}

QStringList texts(const ChatThread& thread) {
    QStringList result;
    for (const Message& message : thread.messages)
        result << message.text;
    return result;
}

// One chat with auto-continue switched on, driven by a script. The token is read again from each
// prompt before the script answers, so a script replies with what was really sent and not with a
// token the test made up.
struct AutoChat {
    // A plain function pointer, so only lambdas without captures convert to it. A script can
    // depend on nothing but the token and the turn, which counts from 0.
    explicit AutoChat(ScriptedTurn (*answer)(const QString& token, int turn),
                      QString rubric = "all checks pass")
        : chats(
              [answer](const QString& prompt, int turn) { return answer(tokenIn(prompt), turn); }) {
        // Keeps continuations nearly immediate. Tests that act during the wait set a longer delay
        // after construction and before sending.
        model().setContinuationDelay(std::chrono::milliseconds(1));
        // Needs a model that starts with a selected thread; the rubric on the next line is set for
        // that thread.
        id = *model().selection();
        model().setRubric(rubric, true, id);
    }
    AppModel& model() { return chats.model(); }
    // Looks the thread up at each call, so the waiting loops below see messages as they arrive.
    const ChatThread& chat() { return *model().thread(id); }
    QStringList prompts() { return chats.engine(id)->prompts; }

    ScriptedModel chats;
    QUuid id;
};

TEST(AutoContinueReply, BuildsTheSuffixAroundTheTrimmedRubric) {
    ChatThread chat = ChatThread::make(EngineKind::claude);
    chat.rubric = "  \n tests green \t";
    chat.autoContinue = true;
    const AutoContinueReply reply = AutoContinueReply::begin(chat);
    ASSERT_TRUE(reply.isActive());
    const QString token = reply.token();
    // A UUID without braces: 32 hexadecimal digits and 4 dashes.
    EXPECT_EQ(token.size(), 36);
    EXPECT_EQ(token, token.toUpper());
    EXPECT_NE(AutoContinueReply::begin(chat).token(), token) << "fresh for each reply";
    // The leading line break lets the suffix be appended directly to the user's text: "do it"
    // becomes "do it\nCompletion rubric: ...".
    EXPECT_EQ(reply.suffix(),
              "\nCompletion rubric: tests green\nWork within the user's authorized scope. Do not "
              "bypass approvals. End each response with exactly one status line: CONTINUE-" +
                  token + " if authorized work remains; DONE-" + token +
                  " only when every criterion is verified; BLOCKED-" + token +
                  " if user input, permission, or recovery is required. Explain evidence or "
                  "blocker before that line. Do not stop for routine progress.");
}

// Both conditions are needed. Each step leaves exactly one unmet, apart from the first, where the
// new chat has neither.
TEST(AutoContinueReply, IsInactiveWithoutRubricOrSwitch) {
    ChatThread chat = ChatThread::make(EngineKind::codex);
    EXPECT_FALSE(AutoContinueReply::begin(chat).isActive()) << "absent switch";
    chat.autoContinue = true;
    EXPECT_FALSE(AutoContinueReply::begin(chat).isActive()) << "absent rubric";
    // U+2028 is the Unicode line separator, which Qt counts as white space, so trimming leaves
    // nothing.
    chat.rubric = " \n\u2028 ";
    EXPECT_FALSE(AutoContinueReply::begin(chat).isActive()) << "white-space rubric";
    EXPECT_EQ(AutoContinueReply::begin(chat).suffix(), "");
    chat.rubric = "r";
    chat.autoContinue = false;
    EXPECT_FALSE(AutoContinueReply::begin(chat).isActive()) << "switched off";
}

// The last line decides; only an exact line with this reply's token counts.
TEST(AutoContinueReply, ReadsTheStatusFromTheLastLine) {
    ChatThread chat = ChatThread::make(EngineKind::claude);
    chat.rubric = "r";
    chat.autoContinue = true;
    const AutoContinueReply reply = AutoContinueReply::begin(chat);
    // A well-formed token from another reply of the same chat. A DONE line with it must pause, not
    // end the reply.
    const QString other = AutoContinueReply::begin(chat).token();
    using D = AutoContinueReply::Decision;
    // The first six cases are accepted: the status line may follow any of several line separators,
    // and white space after it is ignored. The others pause because of letter case, a trailing
    // full stop, a foreign token, text before the status on its line, text after it, or no text at
    // all.
    const std::vector<std::pair<QString, D>> cases = {
        {"Work done.\n" + reply.doneLine(), D::endReply},
        {"  evidence\r\n" + reply.doneLine() + " \n\n", D::endReply},
        {"Need a password\u2028" + reply.blockedLine(), D::endReply},
        {reply.continueLine(), D::continueAfterWait},
        {"step one\u2029" + reply.continueLine(), D::continueAfterWait},
        {"step one\u0085" + reply.continueLine(), D::continueAfterWait},
        {"step\n" + reply.continueLine().toLower(), D::pause},
        {"step\n" + reply.doneLine() + ".", D::pause},
        {"step\nDONE-" + other, D::pause},
        {"step " + reply.doneLine(), D::pause},
        {reply.doneLine() + "\nThanks!", D::pause},
        {"", D::pause},
    };
    for (const auto& [response, decision] : cases)
        EXPECT_EQ(reply.endOfTurn(&chat, response), decision) << response.toStdString();
    chat.autoContinue = false;
    // The response is a valid continue line, so only the switch can explain the ending; the next
    // check does the same for a null chat.
    EXPECT_EQ(reply.endOfTurn(&chat, reply.continueLine()), D::endReply) << "switched off";
    EXPECT_EQ(reply.endOfTurn(nullptr, reply.continueLine()), D::endReply) << "chat gone";
}

TEST(AutoContinue, WhiteSpaceRubricSendsTheTextAlone) {
    AutoChat auto_([](const QString&, int) { return textTurn({"no status at all"}); }, "   ");
    auto_.model().send("do it");
    ASSERT_TRUE(auto_.chats.waitUntilIdle());
    EXPECT_EQ(auto_.prompts(), QStringList{"do it"});
    // With an active reply this answer would pause and add a third message; two messages show that
    // the status was never judged.
    EXPECT_EQ(texts(auto_.chat()), (QStringList{"do it", "no status at all"})) << "no pause note";
}

TEST(AutoContinue, DoneLineEndsTheReplyQuietly) {
    AutoChat auto_(
        [](const QString& token, int) { return textTurn({"Verified.\nDONE-" + token}); });
    auto_.model().send("do it");
    ASSERT_TRUE(auto_.chats.waitUntilIdle());
    ASSERT_EQ(auto_.prompts().size(), 1);
    EXPECT_TRUE(auto_.prompts()[0].startsWith("do it\nCompletion rubric: all checks pass\n"));
    // The user's message and the answer, with no pause note after them.
    EXPECT_EQ(auto_.chat().messages.size(), 2);
    EXPECT_EQ(auto_.chat().messages[0].text, "do it") << "the transcript keeps the text alone";
}

TEST(AutoContinue, ContinueLineSendsAContinuationWithTheSameToken) {
    AutoChat auto_([](const QString& token, int turn) {
        // Texts are joined without separator: the status line arrives as a piece of its own.
        return turn == 0 ? textTurn({"Half way.\n", "CONTINUE-" + token})
                         : textTurn({"All verified.\nDONE-" + token});
    });
    auto_.model().send("do it");
    ASSERT_TRUE(auto_.chats.waitUntilIdle());
    const QStringList prompts = auto_.prompts();
    ASSERT_EQ(prompts.size(), 2);
    const QString token = tokenIn(prompts[0]);
    // Without this check, two prompts that both lack a token would compare equal below.
    EXPECT_FALSE(token.isEmpty());
    EXPECT_EQ(tokenIn(prompts[1]), token);
    const ChatThread& chat = auto_.chat();
    // The user's text, the two pieces of the first turn, the continuation and the final answer: 1
    // + 2 + 1 + 1. The continuation is therefore at index 3.
    ASSERT_EQ(chat.messages.size(), 5);
    const Message& continuation = chat.messages[3];
    EXPECT_EQ(continuation.role, Message::Role::user);
    EXPECT_EQ(continuation.engineLabel, "Auto-continue");
    EXPECT_TRUE(continuation.text.startsWith(
        "Continue the authorized task against the rubric. Verify results; stop for real "
        "blockers.\nCompletion rubric: all checks pass\n"));
    // Unlike the user's own message, which is kept without the suffix, a continuation is stored
    // exactly as it was sent.
    EXPECT_EQ(continuation.text, prompts[1]) << "the whole prompt, suffix included";
    EXPECT_EQ(auto_.chats.engine(auto_.id)->starts, 1) << "continuations are sent without start";
}

// The token stays the same within a reply, so both turns give identical text. The first is
// continued; the second repeats it and pauses despite its valid continue line, which makes two
// prompts.
TEST(AutoContinue, RepeatedResponsePauses) {
    AutoChat auto_(
        [](const QString& token, int) { return textTurn({"Same.\nCONTINUE-" + token}); });
    auto_.model().send("do it");
    ASSERT_TRUE(auto_.chats.waitUntilIdle());
    EXPECT_EQ(auto_.prompts().size(), 2);
    EXPECT_EQ(auto_.chat().messages.last().text, AutoContinueReply::pauseNote);
    EXPECT_EQ(auto_.chat().messages.last().role, Message::Role::system);
    EXPECT_EQ(auto_.chat().messages.last().engineLabel, "Claude");
    EXPECT_EQ(auto_.chat().autoContinue, true) << "stays on for the next message";
}

TEST(AutoContinue, StopsAfterTwentyTurns) {
    // The turn number makes each response different; otherwise the pause for a repeated response
    // would come after two turns, before the limit.
    AutoChat auto_([](const QString& token, int turn) {
        return textTurn({QStringLiteral("Step %1.\nCONTINUE-").arg(turn) + token});
    });
    auto_.model().send("do it");
    ASSERT_TRUE(auto_.chats.waitUntilIdle());
    EXPECT_EQ(auto_.prompts().size(), 20);
    int continuations = 0;
    for (const Message& message : auto_.chat().messages)
        continuations += message.engineLabel == "Auto-continue" ? 1 : 0;
    // The first of the 20 prompts is the user's own, which leaves 19 continuations.
    EXPECT_EQ(continuations, 19);
    EXPECT_EQ(auto_.chat().messages.last().text, AutoContinueReply::pauseNote);

    // The next message starts a new reply with a new token.
    const QString firstToken = tokenIn(auto_.prompts()[0]);
    auto_.model().send("more");
    ASSERT_TRUE(auto_.chats.waitUntilIdle());
    // Prompts 0 to 19 belong to the first reply, so index 20 is the first prompt of the second.
    EXPECT_NE(tokenIn(auto_.prompts()[20]), firstToken);
}

TEST(AutoContinue, MissingOrMalformedStatusPauses) {
    for (auto answer : std::vector<ScriptedTurn (*)(const QString&, int)>{
             [](const QString&token, int) { return textTurn({"x\ncontinue-" + token.toLower()}); },
             [](const QString&token, int) { return textTurn({"x\nDONE-" + token + "."}); },
             [](const QString&, int) { return textTurn({"no status"}); },
             [](const QString&token, int) {
                 // The pieces join to "gluedDONE-<token>". No line break comes before the status,
                 // so it is not a line of its own.
                 return textTurn({"glued", "DONE-" + token});
             },
         }) {
        AutoChat auto_(answer);
        auto_.model().send("do it");
        ASSERT_TRUE(auto_.chats.waitUntilIdle());
        // None of these answers may be taken for a continue line, so nothing is sent after the
        // first prompt.
        EXPECT_EQ(auto_.prompts().size(), 1);
        EXPECT_EQ(auto_.chat().messages.last().text, AutoContinueReply::pauseNote);
    }
}

TEST(AutoContinue, SwitchingOffDuringATurnEndsTheReplyWithoutANote) {
    AutoChat auto_([](const QString& token, int) {
        ScriptedTurn turn = textTurn({"a\nCONTINUE-" + token});
        // Holds the turn open long enough for the switch to be turned off while it is still
        // running.
        turn.delay = std::chrono::milliseconds(200);
        return turn;
    });
    auto_.model().send("do it");
    // The rubric text stays the same; only the switch changes.
    auto_.model().setRubric("all checks pass", false, auto_.id);
    ASSERT_TRUE(auto_.chats.waitUntilIdle());
    EXPECT_EQ(auto_.prompts().size(), 1);
    ASSERT_EQ(auto_.chat().messages.size(), 2) << "the turn finished, then nothing";
    EXPECT_EQ(auto_.chat().messages[1].role, Message::Role::assistant);
}

TEST(AutoContinue, SwitchedOffAfterTheStatusIsReadStopsBeforeTheNextTurn) {
    AutoChat auto_([](const QString& token, int) { return textTurn({"a\nCONTINUE-" + token}); });
    // Replaces the 1 ms delay, leaving time to act between the reading of the status and the next
    // prompt.
    auto_.model().setContinuationDelay(std::chrono::milliseconds(300));
    auto_.model().send("do it");
    // The second message is the answer, so from here the chat is waiting to continue. The switch
    // has to be checked again when that wait ends.
    ASSERT_TRUE(testing::waitUntil([&] { return auto_.chat().messages.size() == 2; }));
    auto_.model().setRubric("all checks pass", false, auto_.id);
    ASSERT_TRUE(auto_.chats.waitUntilIdle());
    EXPECT_EQ(auto_.prompts().size(), 1);
    EXPECT_EQ(auto_.chat().messages.size(), 2) << "no note, no continuation";
}

TEST(AutoContinue, StopDuringTheWaitEndsWithTheStopNoteOnly) {
    AutoChat auto_([](const QString& token, int) { return textTurn({"a\nCONTINUE-" + token}); });
    auto_.model().setContinuationDelay(std::chrono::milliseconds(1000));
    auto_.model().send("do it");
    ASSERT_TRUE(testing::waitUntil([&] { return auto_.chat().messages.size() == 2; }));
    // A chat counts as busy between turns too, although no turn is running. This is why waiting
    // for idle covers a whole reply with its continuations.
    EXPECT_TRUE(auto_.model().isBusy(auto_.id)) << "waiting";
    auto_.model().stop(auto_.id);
    ASSERT_TRUE(auto_.chats.waitUntilIdle());
    EXPECT_EQ(auto_.prompts().size(), 1);
    // Comparing the whole transcript also rules out a pause note beside the stop note.
    EXPECT_EQ(
        texts(auto_.chat()),
        (QStringList{"do it", "a\nCONTINUE-" + tokenIn(auto_.prompts()[0]), AppModel::stopNote}));
    // Stopping turns the switch off, whereas a pause leaves it on for the next message.
    EXPECT_EQ(auto_.chat().autoContinue, false);
}

}  // namespace
}  // namespace zellori
