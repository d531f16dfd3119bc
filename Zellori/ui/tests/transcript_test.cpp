// The transcript: the tool rows' text rules, the message list as a chat grows or changes, and
// the views built from them.
#include <algorithm>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include "Zellori/ui/message_list_model.h"
#include "Zellori/ui/tests/qml_fixture.h"
#include "Zellori/ui/transcript_text.h"

namespace zellori {
namespace {

using testing::QmlFixture;

// Checks the text rules behind tool rows, the signals of the message list model, and the QML
// transcript drawn from that model. The text tests are tables fed straight into the free
// functions. The view tests share a fixture that loads a chat into the model, builds
// Transcript.qml over it and hands back the root item; a test then clicks, scrolls or sets
// properties, lets the event loop settle and reads the items by name. A chat grows by appending to
// the ChatThread and passing it to setThread again.
struct TextCase {
    const char* name;
    QString input;
    QString expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Failures then print the case's name.
void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

// A suite of its own matters here: GoogleTest runs a table through each TEST_P of the class it is
// instantiated for, so sharing one class with the pretty tests would feed both tables to both
// functions.
class CompactTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(CompactTest, JoinsTrimmedLines) {
    EXPECT_EQ(compact(GetParam().input), GetParam().expected);
}

// In "emptyLinesDropped" the lines between a and b are blank once trimmed, so they vanish and a
// single space joins the rest. Only line ends are trimmed, which is why "a  b" keeps both spaces.
// The literal with \x0B is split before the e because e is a hex digit and would become part of
// the escape. The case names end up in test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, CompactTest,
                         ::testing::Values(TextCase{"threeLines", "{\n  \"a\": 1,\n  \"b\": 2\n}",
                                                    "{ \"a\": 1, \"b\": 2 }"},
                                           TextCase{"emptyLinesDropped", "a\n\n\r\nb\n", "a b"},
                                           TextCase{"tabsAndSpacesTrimmed", "\t a \t\n  b", "a b"},
                                           TextCase{"otherLineBreaks",
                                                    QString::fromUtf16(u"a\u2028b\u0085c\rd\x0B"
                                                                       u"e"),
                                                    "a b c d e"},
                                           TextCase{"innerSpacesKept", "a  b", "a  b"},
                                           TextCase{"noBreakSpaceTrimmed",
                                                    QString::fromUtf16(u"\u00A0a\u3000"), "a"},
                                           TextCase{"empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Separate from CompactTest so that each table reaches only its own function.
class PrettyTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PrettyTest, IndentsJsonOrLeavesText) {
    EXPECT_EQ(pretty(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrettyTest,
    ::testing::Values(TextCase{"slashesUnescapedKeysSorted",
                               R"({"url":"zellori:\/\/home\/","b":[1,true,null],"a":{}})",
                               "{\n  \"a\": {},\n  \"b\": [\n    1,\n    true,\n    null\n  ],\n"
                               "  \"url\": \"zellori://home/\"\n}"},
                      TextCase{"nestedKeysSorted", R"({"z":{"y":1,"x":2}})",
                               "{\n  \"z\": {\n    \"x\": 2,\n    \"y\": 1\n  }\n}"},
                      TextCase{"bareString", R"( "a\/b" )", R"("a/b")"},
                      TextCase{"bareNumber", "42", "42"}, TextCase{"bareNull", "null", "null"},
                      TextCase{"nonAscii", QString::fromUtf8(R"({"k":"\u00e9 ü"})"),
                               QString::fromUtf8("{\n  \"k\": \"é ü\"\n}")},
                      TextCase{"notJson", "open zellori://home/", "open zellori://home/"},
                      TextCase{"trailingGarbage", "{\"a\":1} x", "{\"a\":1} x"},
                      TextCase{"truncated", "{\"a\":", "{\"a\":"}, TextCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolText, SplitsAtTheFirstLineFeed) {
    struct Case {
        QString text, name, input;
    };
    // Only the first line feed separates name from input, so later ones belong to the input:
    // "a\n\nb" survives whole. A carriage return is not part of the separator and stays on the
    // name. Without a line feed the whole text is the name and the input is empty.
    const Case cases[] = {
        {"zellori\n{\"a\":1}", "zellori", "{\"a\":1}"},
        {"zellori", "zellori", ""},
        {"zellori\n", "zellori", ""},
        {"zellori\na\n\nb", "zellori", "a\n\nb"},
        {"zellori\r\nx", "zellori\r", "x"},
        {"\nx", "", "x"},
    };
    for (const Case& c : cases) {
        // The text is added to the message because all cases run in one test and the line number
        // alone would not tell them apart.
        EXPECT_EQ(toolName(c.text), c.name) << c.text.toStdString();
        EXPECT_EQ(toolInput(c.text), c.input) << c.text.toStdString();
    }
}

// Even indexes are user messages and odd ones replies, so chatWith(3) gives user, assistant, user.
// Each call makes a new chat, and the tests that switch chats rely on two results counting as
// different ones.
ChatThread chatWith(int count) {
    ChatThread thread = ChatThread::make(EngineKind::claude);
    for (int i = 0; i < count; ++i) {
        const auto role = i % 2 == 0 ? Message::Role::user : Message::Role::assistant;
        thread.messages << Message::make(role, "Claude", QString("message %1").arg(i));
    }
    return thread;
}

TEST(MessageListModel, SameChatGrowingInsertsRowsAnotherChatResets) {
    MessageListModel model;
    int inserted = 0, resets = 0, removed = 0;
    // The signal's range includes both ends, so rows 2 to 3 count as 3 - 2 + 1 = 2. Adding up rows
    // rather than signals gives the same total for one batch or several.
    QObject::connect(
        &model, &QAbstractItemModel::rowsInserted,
        [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // Counts signals, not rows: the test only needs to know that there were none.
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });

    ChatThread chat = chatWith(2);
    model.setThread(&chat);
    EXPECT_EQ(model.rowCount(), 2);
    // The first fill is not under test, so its resets are forgotten. The insert counter is left
    // alone: the later total of 2 also proves that the first two rows did not arrive as inserts.
    resets = 0;

    chat.messages << Message::make(Message::Role::tool, "Claude", "zellori\n{}")
                  << Message::make(Message::Role::system, "Claude", "Stopped.");
    model.setThread(&chat);
    EXPECT_EQ(inserted, 2);
    EXPECT_EQ(resets, 0);
    ASSERT_EQ(model.rowCount(), 4);
    // Roles are looked up by the names QML uses, so the test does not depend on their numbers. An
    // unknown name would yield 0, the display role.
    const QHash<int, QByteArray> roles = model.roleNames();
    const QModelIndex last = model.index(3);
    EXPECT_EQ(model.data(last, roles.key("role")).toString(), "system");
    EXPECT_EQ(model.data(last, roles.key("text")).toString(), "Stopped.");
    EXPECT_EQ(model.data(last, roles.key("messageId")).toString(),
              chat.messages[3].id.toString(QUuid::WithoutBraces));

    // Passing the same chat with nothing new must stay silent, so both counters keep their values.
    model.setThread(&chat);
    EXPECT_EQ(inserted, 2);
    EXPECT_EQ(resets, 0);

    // Five messages against the four already listed: judged by count alone this would look like
    // one more row. It has to be a reset because the chat is a different one.
    const ChatThread other = chatWith(5);
    model.setThread(&other);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(model.rowCount(), 5);

    // A null thread empties the list through a reset as well. The removal counter at 0 covers this
    // step and the switch before it.
    model.setThread(nullptr);
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(removed, 0);
}

// A missing item reads as empty text, so a comparison fails instead of crashing. Compare only with
// non-empty text, or a missing item would pass.
QString textOf(QObject* item) {
    return item ? item->property("text").toString() : QString();
}

// Every object under `root` whose name starts with `prefix`.
int countNamed(QObject* root, const QString& prefix) {
    int count = root->objectName().startsWith(prefix) ? 1 : 0;
    // Follows the visual tree instead of QObject children, because a list view attaches its rows
    // to its content item as visual children.
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
        for (QQuickItem* child : item->childItems())
            count += countNamed(child, prefix);
    }
    return count;
}

// Gives scene coordinates in whole pixels, the form in which QTest::mouseMove takes a position in
// the window.
QPoint centreOf(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Each test gets a fresh window and model, with the engine fixed so that only chat, busy flag and
// size vary. After show, changes go through model_ or through properties of the returned root.
class TranscriptView : public ::testing::Test {
protected:
    // The model is filled before the view is built, so the view starts with its rows in place. The
    // view receives a pointer to model_, so later setThread calls reach it directly, but threadId
    // is a plain value: a test that switches chats has to set it too. Callers check the result
    // before using it.
    QQuickItem* show(const ChatThread& chat, bool busy = false, QSize size = {800, 600}) {
        model_.setThread(&chat);
        return fixture_.create("Transcript.qml",
                               {{"messages", QVariant::fromValue(&model_)},
                                {"engine", "claude"},
                                {"engineLabel", "Claude"},
                                {"busy", busy},
                                {"threadId", chat.id.toString(QUuid::WithoutBraces)}},
                               size);
    }

    QmlFixture fixture_;
    MessageListModel model_;
};

TEST_F(TranscriptView, ToolRowExpandsToThePrettyInput) {
    ChatThread chat = ChatThread::make(EngineKind::claude);
    // The first line feed ends the tool name. The second lies inside the JSON and is the one that
    // the folded summary turns into a space.
    chat.messages << Message::make(
        Message::Role::tool, "Claude",
        "zellori\n{\"url\":\"zellori:\\/\\/home\\/\",\n\"action\":\"open\"}");
    QQuickItem* root = show(chat);
    ASSERT_TRUE(root);

    EXPECT_EQ(textOf(QmlFixture::find(root, "tool-call-name")), "zellori");
    // The summary is the compacted source, so escaped slashes and key order stay as sent. Only the
    // unfolded input is parsed and rewritten.
    EXPECT_EQ(textOf(QmlFixture::find(root, "tool-call-summary")),
              "{\"url\":\"zellori:\\/\\/home\\/\", \"action\":\"open\"}");
    EXPECT_FALSE(QmlFixture::find(root, "tool-call-input"));

    auto* toggle = qobject_cast<QQuickItem*>(QmlFixture::find(root, "tool-call-toggle"));
    ASSERT_TRUE(toggle);
    fixture_.click(toggle);
    EXPECT_EQ(textOf(QmlFixture::find(root, "tool-call-input")),
              "{\n  \"action\": \"open\",\n  \"url\": \"zellori://home/\"\n}");

    // A second click on the same toggle folds the row, and the input can no longer be found.
    fixture_.click(toggle);
    EXPECT_FALSE(QmlFixture::find(root, "tool-call-input"));
}

TEST_F(TranscriptView, AnUnfoldedToolCallStaysUnfoldedWhenScrolledBackIntoView) {
    ChatThread chat = ChatThread::make(EngineKind::claude);
    chat.messages << Message::make(Message::Role::tool, "Claude", "zellori\n{\"a\":1}");
    // Three hundred more messages push the tool row far enough away for the view to discard it.
    chat.messages << chatWith(300).messages;
    QQuickItem* root = show(chat);
    ASSERT_TRUE(root);
    // The transcript opens at its end, so the first row has to be scrolled into view before its
    // toggle can be found.
    QMetaObject::invokeMethod(root, "positionViewAtBeginning");
    QmlFixture::settle();
    auto* toggle = qobject_cast<QQuickItem*>(QmlFixture::find(root, "tool-call-toggle"));
    ASSERT_TRUE(toggle);
    fixture_.click(toggle);
    ASSERT_TRUE(QmlFixture::find(root, "tool-call-input"));

    QMetaObject::invokeMethod(root, "positionViewAtEnd");
    QmlFixture::settle();
    // Discarded rows may be waiting for deleteLater, which takes effect only when these events are
    // delivered. Sending them here makes the row go now rather than at some later turn of the
    // event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Without this check the test could pass merely because the old row was still alive. From here
    // on the toggle pointer must not be used; the row built next is looked up anew.
    ASSERT_FALSE(QmlFixture::find(root, "tool-call-toggle"));
    QMetaObject::invokeMethod(root, "positionViewAtBeginning");
    QmlFixture::settle();
    // The row is a new item, so its unfolded state must have been kept somewhere other than in the
    // discarded one.
    EXPECT_EQ(textOf(QmlFixture::find(root, "tool-call-input")), "{\n  \"a\": 1\n}");
}

TEST_F(TranscriptView, CopyPutsTheMarkdownSourceOnTheClipboardUntilThePointerLeaves) {
    ChatThread chat = ChatThread::make(EngineKind::claude);
    const QString source = "Open **zellori://home/** and `run`:\n\n- one\n- two";
    chat.messages << Message::make(Message::Role::assistant, "Claude", source);
    QQuickItem* root = show(chat);
    ASSERT_TRUE(root);
    // A known value beforehand keeps text left by another test from passing for the copied source.
    QGuiApplication::clipboard()->setText("before");

    auto* button = qobject_cast<QQuickItem*>(QmlFixture::find(root, "copy-reply"));
    ASSERT_TRUE(button);
    // The button exists from the start and is merely transparent, so it can be found and aimed at
    // before the pointer arrives.
    EXPECT_EQ(button->opacity(), 0);
    QTest::mouseMove(&fixture_.window(), centreOf(button));
    QmlFixture::settle();
    EXPECT_EQ(button->opacity(), 1);
    EXPECT_EQ(textOf(QmlFixture::find(root, "copy-reply-label")), "Copy");

    fixture_.click(button);
    // The clipboard gets the Markdown as written, with its asterisks and backticks, not the
    // rendered text.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), source);
    EXPECT_EQ(textOf(QmlFixture::find(root, "copy-reply-label")), "Copied");

    // Still over the reply: the label stays; outside it, the button resets and fades.
    QTest::mouseMove(&fixture_.window(), centreOf(button) + QPoint(-20, 0));
    QmlFixture::settle();
    EXPECT_EQ(textOf(QmlFixture::find(root, "copy-reply-label")), "Copied");
    // Ten pixels above the lower edge of the 600-high window, clear of the reply.
    QTest::mouseMove(&fixture_.window(), QPoint(400, 590));
    QmlFixture::settle();
    EXPECT_EQ(textOf(QmlFixture::find(root, "copy-reply-label")), "Copy");
    EXPECT_EQ(button->opacity(), 0);
}

TEST_F(TranscriptView, WorkingIndicatorShowsOnlyWhileBusy) {
    const ChatThread chat = chatWith(3);
    QQuickItem* root = show(chat, true);
    ASSERT_TRUE(root);
    const QList<QQuickItem*> texts = QmlFixture::findAll(root, "working-indicator-text");
    // Exactly one, so the indicator is not repeated for each of the three rows.
    ASSERT_EQ(texts.size(), 1);
    EXPECT_EQ(textOf(texts[0]), QString::fromUtf8("Claude is working…"));

    // The flag changes on the live view, so the indicator has to follow it both ways and not just
    // its initial value.
    root->setProperty("busy", false);
    QmlFixture::settle();
    EXPECT_TRUE(QmlFixture::findAll(root, "working-indicator-text").isEmpty());

    root->setProperty("busy", true);
    QmlFixture::settle();
    EXPECT_EQ(QmlFixture::findAll(root, "working-indicator-text").size(), 1);
}

TEST_F(TranscriptView, ABusyChatWithoutMessagesShowsTheIndicator) {
    const ChatThread chat = ChatThread::make(EngineKind::claude);
    QQuickItem* root = show(chat, true);
    ASSERT_TRUE(root);
    // With no rows at all the indicator still appears, so it must not depend on a message being
    // there.
    EXPECT_EQ(QmlFixture::findAll(root, "working-indicator-text").size(), 1);
}

TEST_F(TranscriptView, BuildsOnlyTheRowsInView) {
    const ChatThread chat = chatWith(5000);
    QQuickItem* root = show(chat);
    ASSERT_TRUE(root);
    const int rows = countNamed(root, "message-");
    // The lower bound keeps an empty view from passing. The upper one allows for rows built
    // slightly outside the view while staying far below 5000.
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, 200);
}

// Whether the bottom marker sits at the view's bottom edge, above the bottom padding.
bool showsBottom(QQuickItem* root) {
    // The marker may not exist while the view is scrolled away, which counts as not being at the
    // bottom.
    auto* marker = qobject_cast<QQuickItem*>(QmlFixture::find(root, "bottom"));
    if (!marker)
        return false;
    // Mapping to the view takes the scroll position into account. In a 600-high view the marker's
    // lower edge should lie at 592, and less than one pixel of deviation allows for fractional
    // positions.
    const qreal bottom = marker->mapToItem(root, QPointF(0, marker->height())).y();
    return qAbs(bottom - (root->height() - 8)) < 1;
}

TEST_F(TranscriptView, StartsAtTheBottomAndFollowsNewMessages) {
    ChatThread chat = chatWith(200);
    QQuickItem* root = show(chat);
    ASSERT_TRUE(root);
    EXPECT_TRUE(showsBottom(root));

    // Scrolled away, a new message brings the view back to the end.
    root->setProperty("contentY", 0);
    QmlFixture::settle();
    // Makes sure the view really left the end; otherwise the check after the new message would
    // prove nothing.
    ASSERT_FALSE(showsBottom(root));
    chat.messages << Message::make(Message::Role::user, "Claude", "one more");
    model_.setThread(&chat);
    // New messages are reached by a glide that takes time, so this settles up to 20 times and
    // stops as soon as the end is in view.
    for (int i = 0; i < 20 && !showsBottom(root); ++i)
        QmlFixture::settle();
    EXPECT_TRUE(showsBottom(root));

    // A change of the busy flag jumps to the end.
    root->setProperty("contentY", 0);
    QmlFixture::settle();
    root->setProperty("busy", true);
    // A single settle is enough for a jump, which is what sets this case apart from the glide
    // above.
    QmlFixture::settle();
    EXPECT_TRUE(showsBottom(root));
}

// The left edge of `name`'s first item, from the left edge of its message row.
qreal indentOf(QQuickItem* root, const QString& name) {
    auto* item = qobject_cast<QQuickItem*>(QmlFixture::find(root, name));
    // No real indent is negative here, so a missing item fails the comparison with 28.
    if (!item)
        return -1;
    QQuickItem* row = item;
    // Climbs to the enclosing message row, so the result does not depend on where the column lies
    // in the window. An item outside any row is measured from the view.
    while (row && !row->objectName().startsWith("message-"))
        row = row->parentItem();
    return item->mapToItem(row ? row : root, QPointF()).x();
}

TEST_F(TranscriptView, NotesRepliesAndToolCallsLineUpUnderTheLabel) {
    ChatThread chat = ChatThread::make(EngineKind::claude);
    chat.messages << Message::make(Message::Role::assistant, "Claude", "Done.")
                  << Message::make(Message::Role::tool, "Claude", "zellori\n{}")
                  << Message::make(Message::Role::system, "Claude", "Stopped.");
    // At 1000 wide the 760 column leaves (1000 - 760) / 2 = 120 on each side.
    QQuickItem* root = show(chat, true, {1000, 600});
    ASSERT_TRUE(root);
    EXPECT_EQ(indentOf(root, "assistant-text"), 28);
    EXPECT_EQ(indentOf(root, "tool-call-toggle"), 28);
    EXPECT_EQ(indentOf(root, "status-note"), 28);

    // The column is 760 wide in the middle of the window; the indicator sits under the label.
    auto* row = qobject_cast<QQuickItem*>(QmlFixture::find(root, "message-system"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->mapToItem(root, QPointF()).x(), 120);
    EXPECT_EQ(row->width(), 760);
    auto* indicator = qobject_cast<QQuickItem*>(QmlFixture::find(root, "working-indicator"));
    ASSERT_TRUE(indicator);
    // The indicator is measured from the view, so the column's offset is added to the label
    // indent: 148 in all.
    EXPECT_EQ(indicator->mapToItem(root, QPointF()).x(), 120 + 28);
}

TEST_F(TranscriptView, UserBubblesHugShortTextAndLeaveRoomBeforeLongText) {
    ChatThread chat = ChatThread::make(EngineKind::claude);
    chat.messages << Message::make(Message::Role::user, "Claude", "ok")
                  << Message::make(Message::Role::user, "Claude", QString("word ").repeated(200));
    QQuickItem* root = show(chat, false, {600, 800});
    ASSERT_TRUE(root);
    // The view makes its rows from the end up, so they are put in the screen's order.
    const auto above = [](QQuickItem* a, QQuickItem* b) {
        return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
    };
    QList<QQuickItem*> rows = QmlFixture::findAll(root, "message-user");
    QList<QQuickItem*> bubbles = QmlFixture::findAll(root, "user-bubble");
    std::sort(rows.begin(), rows.end(), above);
    std::sort(bubbles.begin(), bubbles.end(), above);
    ASSERT_EQ(rows.size(), 2);
    ASSERT_EQ(bubbles.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QPointF origin = bubbles[i]->mapToItem(rows[i], QPointF());
        EXPECT_EQ(origin.x() + bubbles[i]->width(), rows[i]->width());
    }
    EXPECT_LT(bubbles[0]->width(), 100);
    EXPECT_EQ(bubbles[1]->mapToItem(rows[1], QPointF()).x(), 80);
}

TEST_F(TranscriptView, AnotherChatShowsItsEndAtOnce) {
    const ChatThread first = chatWith(200);
    QQuickItem* root = show(first);
    ASSERT_TRUE(root);
    root->setProperty("contentY", 0);
    QmlFixture::settle();
    ASSERT_FALSE(showsBottom(root));

    // The count changes too, which alone would glide; the new chat id makes it a jump.
    const ChatThread second = chatWith(300);
    model_.setThread(&second);
    // The model alone does not tell the view which chat it shows. Both are changed before the
    // event loop runs, so the view handles them together.
    root->setProperty("threadId", second.id.toString(QUuid::WithoutBraces));
    QmlFixture::settle();
    // Checked after one settle with no retries, so a glide still on its way would fail.
    EXPECT_TRUE(showsBottom(root));
}

}  // namespace
}  // namespace zellori
