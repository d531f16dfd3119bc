// Sending, stopping and the busy state of chats, driven through scripted in-process engines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Zellori/core/chats/archive.h"
#include "testing/scripted_engine.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

using nlohmann::json;
using testing::ScriptedModel;
using testing::ScriptedTurn;
using testing::textTurn;

// A reply that does not end by itself, which keeps a chat busy until the test stops it or shuts
// the model down.
ScriptedTurn endless() {
    ScriptedTurn turn;
    turn.endless = true;
    return turn;
}

QStringList texts(const ChatThread& thread) {
    QStringList result;
    for (const Message& message : thread.messages)
        result << message.text;
    return result;
}

TEST(AppModelSend, TrimsAndRetitlesByTheFirstMessage) {
    // With joiners the family is five code points and eight UTF-16 units, so a title cut by either
    // of those counts would end elsewhere than one cut after 60 characters.
    const QString family =
        QStringLiteral("👨‍👩‍👧");  // one character of five code points
    struct Case {
        QString text;
        QString sentText;
        QString title;
    };
    // The title joins the non-empty lines with single spaces: in "one\r\ntwo" the piece between
    // carriage return and line feed is empty and left out, so one space remains. The sent text
    // keeps its inner line breaks and its full length. Only the title is cut, 100 letters to 60.
    const std::vector<Case> cases = {
        {"  hello  ", "hello", "hello"},
        {"a\n\nb", "a\n\nb", "a b"},
        {"one\r\ntwo\u2028three\vfour\u0085five", "one\r\ntwo\u2028three\vfour\u0085five",
         "one two three four five"},
        {QString(100, 'x'), QString(100, 'x'), QString(60, 'x')},
        {family.repeated(61), family.repeated(61), family.repeated(60)},
        {"\t hi there \n", "hi there", "hi there"},
    };
    for (const Case& c : cases) {
        ScriptedModel chats;
        AppModel& model = chats.model();
        const QUuid id = *model.selection();
        // Without a draft typed beforehand, the check that sending clears it would pass on a draft
        // that was empty all along.
        model.setDraft("typed", id);
        model.send(c.text);
        // Read before the event loop is waited for: title, message and cleared draft must be in
        // place when send returns, not when the reply comes.
        const ChatThread& chat = *model.thread(id);
        EXPECT_EQ(chat.title, c.title) << c.text.toStdString();
        ASSERT_FALSE(chat.messages.isEmpty());
        EXPECT_EQ(chat.messages[0].role, Message::Role::user);
        EXPECT_EQ(chat.messages[0].text, c.sentText);
        EXPECT_EQ(chat.messages[0].engineLabel, "Claude");
        EXPECT_EQ(chat.draft, "") << "sending clears the draft";
        ASSERT_TRUE(chats.waitUntilIdle());
    }
}

TEST(AppModelSend, OnlyTheFirstMessageRetitles) {
    ScriptedModel chats;
    AppModel& model = chats.model();
    const QUuid id = *model.selection();
    model.send("first");
    ASSERT_TRUE(chats.waitUntilIdle());
    model.send("second");
    ASSERT_TRUE(chats.waitUntilIdle());
    EXPECT_EQ(model.thread(id)->title, "first");
    // Sending again only after the chat is idle matters here, because a plain send to a busy chat
    // is dropped.
    EXPECT_EQ(texts(*model.thread(id)), (QStringList{"first", "ok", "second", "ok"}));
    EXPECT_EQ(chats.engine(id)->starts, 2) << "started once per reply";
}

TEST(AppModelSend, EmptyTextsAndBusyChatsSendNothing) {
    // The endless script keeps the chat busy after the first real text, so the later calls surely
    // meet a busy chat.
    ScriptedModel chats([](const QString&, int) { return endless(); });
    AppModel& model = chats.model();
    const QUuid id = *model.selection();
    model.send(" \n\t ");
    // U+2029 is the paragraph separator, which counts as white space, so nothing is left of this
    // text after trimming.
    model.interruptAndSend("  \u2029 ", id);
    EXPECT_TRUE(model.thread(id)->messages.isEmpty());
    EXPECT_FALSE(model.isBusy(id));

    model.send("busy now");
    ASSERT_TRUE(model.isBusy(id));
    model.send("dropped");
    // On a busy chat an interruption normally writes a stop note and ends the reply. A text that
    // trims to nothing must do neither, so it has to be checked before the reply is stopped.
    model.interruptAndSend("   ", id);
    EXPECT_EQ(texts(*model.thread(id)), QStringList{"busy now"})
        << "no stop note for white space, and a send to a busy chat is dropped";
    // Calls for an identifier that no chat has are ignored. The count of two, the default chats,
    // shows that they do not create one either.
    model.interruptAndSend("x", QUuid::createUuid());
    model.setDraft("x", QUuid::createUuid());
    EXPECT_EQ(model.threads().size(), 2);
}

TEST(AppModelSend, EventsBecomeMessagesAndPages) {
    const Page page{"http://127.0.0.1:9/", "# Hi", {{"go", Control::Kind::mutation, "{}"}}, {}};
    // The index counts the engine's turns from 0: the first gives text, a tool call, a page and
    // more text, while the second has its events replaced by a lone page event without a page.
    ScriptedModel chats([&](const QString&, int index) {
        ScriptedTurn turn = textTurn({"Looking"});
        turn.events << ToolCall{"zellori", R"({"keys":":o x"})"} << PageChange{page}
                    << AssistantText{"Done"};
        if (index == 1)
            turn.events = {PageChange{std::nullopt}};
        return turn;
    });
    AppModel& model = chats.model();
    // The second default chat is the Codex one and is not selected, so this also shows that events
    // go to the chat that asked and not to the selected one.
    const QUuid id = model.threads()[1].id;
    model.interruptAndSend("look", id);
    EXPECT_TRUE(model.isBusy(id));
    ASSERT_TRUE(chats.waitUntilIdle());
    const ChatThread& chat = *model.thread(id);
    EXPECT_EQ(texts(chat),
              (QStringList{"look", "Looking", "zellori\n{\"keys\":\":o x\"}", "Done"}));
    EXPECT_EQ(chat.messages[1].role, Message::Role::assistant);
    EXPECT_EQ(chat.messages[2].role, Message::Role::tool);
    for (const Message& message : chat.messages)
        EXPECT_EQ(message.engineLabel, "Codex");
    EXPECT_EQ(chat.page, page);
    EXPECT_EQ(chats.engine(id)->prompts, QStringList{"look"});

    model.interruptAndSend("again", id);
    ASSERT_TRUE(chats.waitUntilIdle());
    EXPECT_EQ(model.thread(id)->page, std::nullopt) << "a page event without a page clears it";
    // Saves are written on another thread, so the file is read only after the pending ones are
    // done.
    model.waitForSaves();
    const json saved = json::parse(testing::readText(chats.archivePath()));
    EXPECT_FALSE(saved["threads"][1].contains("page"));
    // Four messages come from the first turn (prompt, text, tool call, text) and one is the prompt
    // "again". The second turn adds none, since a page event changes the chat's page and writes no
    // message.
    EXPECT_EQ(saved["threads"][1]["messages"].size(), 5u);
}

TEST(AppModelSend, FailuresBecomeOneNoteButCancellationsNone) {
    struct Case {
        const char* name;
        EngineKind kind;
        std::optional<EngineError> startError;
        std::optional<EngineError> streamError;
        QStringList expected;
    };
    // What arrived before a failure stays, so "partial" comes before the note. A failed start has
    // no such text, and a cancellation ends the turn without a note.
    const std::vector<Case> cases = {
        {"stream fails on Codex",
         EngineKind::codex,
         std::nullopt,
         platformError("boom"),
         {"hi", "partial", "Codex: boom"}},
        {"stream fails on Claude",
         EngineKind::claude,
         std::nullopt,
         CLIEngineError("Claude CLI is not installed."),
         {"hi", "partial", "Claude: Claude CLI is not installed."}},
        {"start fails",
         EngineKind::claude,
         CLIEngineError("no start"),
         std::nullopt,
         {"hi", "Claude: no start"}},
        {"engine cancelled the turn itself",
         EngineKind::codex,
         std::nullopt,
         cancellationError(),
         {"hi", "partial"}},
    };
    for (const Case& c : cases) {
        ScriptedModel chats([&](const QString&, int) {
            ScriptedTurn turn = textTurn({"partial"});
            turn.error = c.streamError;
            return turn;
        });
        chats.startError = c.startError;
        AppModel& model = chats.model();
        const QUuid id = model.threads()[c.kind == EngineKind::claude ? 0 : 1].id;
        model.interruptAndSend("hi", id);
        ASSERT_TRUE(chats.waitUntilIdle()) << c.name;
        EXPECT_EQ(texts(*model.thread(id)), c.expected) << c.name;
        const Message& last = model.thread(id)->messages.last();
        // Only the expected notes contain ": ". In the cancellation case the last message is the
        // assistant's "partial", to which the role check does not apply.
        if (c.expected.last().contains(": ")) {
            EXPECT_EQ(last.role, Message::Role::system) << c.name;
            EXPECT_EQ(last.engineLabel, displayName(c.kind)) << c.name;
        }
        EXPECT_TRUE(model.busyThreadIds().isEmpty());

        // The chat can be used again.
        chats.engine(id)->startError.reset();
        // A failed turn must leave the chat idle with an engine that takes another prompt. The
        // start error was reset first, as otherwise the "start fails" case would fail here again.
        model.interruptAndSend("again", id);
        ASSERT_TRUE(chats.waitUntilIdle());
        EXPECT_EQ(chats.engine(id)->prompts.last(), "again") << c.name;
        EXPECT_TRUE(model.busyThreadIds().isEmpty());
    }
}

TEST(AppModelStop, IdleChatOnlySwitchesAutoContinueOff) {
    ScriptedModel chats;
    AppModel& model = chats.model();
    const QUuid id = *model.selection();
    // Switches automatic turns on, so that stop has something to switch off.
    model.setRubric("rubric", true, id);
    model.stop(id);
    EXPECT_TRUE(model.thread(id)->messages.isEmpty());
    // An absent value does not equal false, so this and the check of the file ask for a stored
    // false and not merely for a missing setting.
    EXPECT_EQ(model.thread(id)->autoContinue, false);
    model.waitForSaves();
    EXPECT_EQ(json::parse(testing::readText(chats.archivePath()))["threads"][0]["autoContinue"],
              false);
}

TEST(AppModelStop, BusyChatGetsTheNoteAndStaysBusyUntilItsTaskEnds) {
    ScriptedModel chats([](const QString&, int) { return endless(); });
    AppModel& model = chats.model();
    const QUuid id = *model.selection();
    model.send("work");
    // Waits until the engine has the turn open, so that stop meets a running reply and not one
    // still about to start.
    ASSERT_TRUE(testing::waitUntil([&] { return chats.engine(id)->hasOpenTurn(); }));
    model.stop(id);
    EXPECT_TRUE(model.isBusy(id)) << "until the task reaches its end";
    const ChatThread& chat = *model.thread(id);
    // The note is there as soon as stop returns, while the chat is still busy: it does not wait
    // for the reply to end.
    EXPECT_EQ(texts(chat), (QStringList{"work", AppModel::stopNote}));
    EXPECT_EQ(chat.messages.last().role, Message::Role::system);
    EXPECT_EQ(chat.messages.last().engineLabel, "Claude");
    EXPECT_GE(chats.engine(id)->stops, 1);
    ASSERT_TRUE(chats.waitUntilIdle());
    EXPECT_EQ(texts(*model.thread(id)), (QStringList{"work", AppModel::stopNote}))
        << "a cancelled reply writes no failure";
    model.waitForSaves();
    const json saved = json::parse(testing::readText(chats.archivePath()));
    // The chat was listed as running while it replied. Its end must write the empty list, or the
    // next start would add an interruption note to a chat the user had stopped.
    EXPECT_EQ(saved["runningThreadIds"], json::array());
}

// Engines whose stop does nothing leave it to the model to stop listening, which must end the
// turn all the same.
TEST(AppModelStop, StopsListeningWhenTheEngineIgnoresStop) {
    // Counts and opens turns like the scripted engine but ignores the request to stop, so only the
    // model's own end of listening can finish the turn.
    class DeafEngine : public testing::ScriptedEngine {
    public:
        using ScriptedEngine::ScriptedEngine;
        void stop() override {}
    };
    // Declared outside the block, as is the folder, so that both outlive the model that uses them.
    std::shared_ptr<DeafEngine> engine;
    testing::TemporaryDirectory directory;
    {
        AppModel model(QString::fromStdString(directory.path().string()),
                       [&](EngineKind kind, QUuid id) {
                           engine = std::make_shared<DeafEngine>(
                               kind, id, [](const QString&, int) { return endless(); });
                           return engine;
                       });
        const QUuid id = *model.selection();
        model.send("work");
        ASSERT_TRUE(testing::waitUntil([&] { return engine && engine->hasOpenTurn(); }));
        model.stop(id);
        // Checked without waiting: the model lets go of the turn within stop itself. The busy
        // state ends later, through the event loop, which is why the next check waits.
        EXPECT_EQ(engine->abandonedTurns, 1);
        ASSERT_TRUE(testing::waitUntil([&] { return model.busyThreadIds().isEmpty(); }));
    }
}

TEST(AppModelInterrupt, NewTextWaitsForTheStoppedReply) {
    ScriptedModel chats([](const QString& prompt, int) {
        return prompt == "first" ? endless() : textTurn({"answer to " + prompt});
    });
    AppModel& model = chats.model();
    const QUuid id = *model.selection();
    model.send("first");
    ASSERT_TRUE(testing::waitUntil([&] { return chats.engine(id)->hasOpenTurn(); }));

    model.interruptAndSend("  second  ", id);
    EXPECT_EQ(texts(*model.thread(id)), (QStringList{"first", AppModel::stopNote}))
        << "the note comes at once, the text only after the old task has ended";
    // (busy, messages) at every change of the busy set.
    QList<std::pair<bool, QStringList>> changes;
    // Connected after the interruption, so the first change recorded is the end of the stopped
    // reply and not the start of "first".
    QObject::connect(&model, &AppModel::busyThreadIdsChanged, &model, [&] {
        changes.append({model.isBusy(id), texts(*model.thread(id))});
    });
    ASSERT_TRUE(chats.waitUntilIdle());
    EXPECT_EQ(texts(*model.thread(id)),
              (QStringList{"first", AppModel::stopNote, "second", "answer to second"}));
    EXPECT_EQ(chats.engine(id)->prompts, (QStringList{"first", "second"}));
    // The chat becomes idle between the two replies, and at that moment "second" is not yet in the
    // transcript. When it is busy again the text is already there, so a listener never sees a busy
    // chat without its prompt.
    const QList<std::pair<bool, QStringList>> expected = {
        {false, {"first", AppModel::stopNote}},
        {true, {"first", AppModel::stopNote, "second"}},
        {false, {"first", AppModel::stopNote, "second", "answer to second"}}};
    EXPECT_EQ(changes, expected);
}

TEST(AppModelInterrupt, TwoInterruptsSendOnlyTheSecondText) {
    ScriptedModel chats([](const QString& prompt, int) {
        return prompt == "first" ? endless() : textTurn({"answer to " + prompt});
    });
    AppModel& model = chats.model();
    const QUuid id = *model.selection();
    model.send("first");
    ASSERT_TRUE(testing::waitUntil([&] { return chats.engine(id)->hasOpenTurn(); }));
    // Both calls come before the event loop runs, so the second meets a reply that is stopping but
    // not yet ended. Each writes its stop note, but the waiting text is replaced: "second" reaches
    // neither the transcript nor the engine.
    model.interruptAndSend("second", id);
    model.interruptAndSend("third", id);
    ASSERT_TRUE(chats.waitUntilIdle());
    EXPECT_EQ(
        texts(*model.thread(id)),
        (QStringList{"first", AppModel::stopNote, AppModel::stopNote, "third", "answer to third"}));
    EXPECT_EQ(chats.engine(id)->prompts, (QStringList{"first", "third"}));
}

TEST(AppModelInterrupt, StopDropsAPendingText) {
    ScriptedModel chats([](const QString&, int) { return endless(); });
    AppModel& model = chats.model();
    const QUuid id = *model.selection();
    model.send("first");
    model.interruptAndSend("second", id);
    // Drops the text waiting behind the stopped reply and writes a note of its own, hence two
    // notes. Were "second" still sent, its endless reply would keep the chat from becoming idle.
    model.stop(id);
    ASSERT_TRUE(chats.waitUntilIdle());
    EXPECT_EQ(texts(*model.thread(id)),
              (QStringList{"first", AppModel::stopNote, AppModel::stopNote}));
}

TEST(AppModelConcurrency, ChatsReplyIndependently) {
    ScriptedModel chats([](const QString& prompt, int) {
        return prompt == "slow" ? endless() : textTurn({"fast done"});
    });
    AppModel& model = chats.model();
    const QUuid claude = model.threads()[0].id;
    const QUuid codex = model.threads()[1].id;
    model.interruptAndSend("slow", claude);
    model.interruptAndSend("fast", codex);
    // Both chats are busy at the same time, before any event is handled: a reply in one does not
    // hold back a send in the other.
    EXPECT_EQ(model.busyThreadIds(), (QSet<QUuid>{claude, codex}));
    ASSERT_TRUE(testing::waitUntil([&] { return !model.isBusy(codex); }));
    EXPECT_TRUE(model.isBusy(claude));
    EXPECT_EQ(texts(*model.thread(codex)), (QStringList{"fast", "fast done"}));
    EXPECT_NE(chats.engine(claude), chats.engine(codex));
    model.stop(claude);
    ASSERT_TRUE(chats.waitUntilIdle());
}

TEST(AppModelShutdown, BusyChatIsNotedAtTheNextStart) {
    ScriptedModel chats([](const QString& prompt, int) {
        return prompt == "long" ? endless() : textTurn({"fine"});
    });
    AppModel& model = chats.model();
    const QUuid claude = model.threads()[0].id;
    const QUuid codex = model.threads()[1].id;
    model.interruptAndSend("long", claude);
    model.interruptAndSend("short", codex);
    ASSERT_TRUE(testing::waitUntil([&] { return !model.isBusy(codex); }));
    // Fetched before the shutdown, so that the count is read from the very engine that was
    // replying.
    auto engine = chats.engine(claude);
    model.shutdown();
    EXPECT_EQ(engine->shutdowns, 1);
    EXPECT_EQ(chats.engine(codex)->shutdowns, 1);
    // Only the Claude chat is still replying at the shutdown. The Codex chat has finished, so it
    // must not be in the list and gets no note at the next start.
    const std::string expected = json::array({uppercaseUUID(claude).toStdString()}).dump();
    EXPECT_EQ(json::parse(testing::readText(chats.archivePath()))["runningThreadIds"].dump(),
              expected);
    // Lets the cancelled reply come to its end after the shutdown has saved. That end makes the
    // chat idle and must not save an empty list over the one the next start needs.
    ASSERT_TRUE(chats.waitUntilIdle());
    model.waitForSaves();
    EXPECT_EQ(json::parse(testing::readText(chats.archivePath()))["runningThreadIds"].dump(),
              expected)
        << "the end of the cancelled reply does not write the list away";
    EXPECT_EQ(texts(*model.thread(claude)), QStringList{"long"}) << "no stop or failure note";

    chats.restart();
    AppModel& next = chats.model();
    // The next start turns the saved list into one note for the chat that was cut off, which shows
    // that the list and not the transcript carries this knowledge.
    EXPECT_EQ(texts(*next.thread(claude)), (QStringList{"long", AppModel::interruptedNote}));
    EXPECT_EQ(texts(*next.thread(codex)), (QStringList{"short", "fine"}));
}

}  // namespace
}  // namespace zellori
