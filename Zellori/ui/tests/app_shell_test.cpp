// The app shell's own rules: chat previews and the sidebar list, the tray's busy line, launch at
// login, the development page and the snapshot mode's settings and layout file.
#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QSignalSpy>

#include "Zellori/ui/chat_list_model.h"
#include "Zellori/ui/development.h"
#include "Zellori/ui/login_item.h"
#include "Zellori/ui/snapshot.h"
#include "Zellori/ui/zellori_menu.h"
#include "testing/scripted_engine.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

using testing::ScriptedModel;

// Checks the parts of the app that need no window, in the test's own process. The list and
// development page tests drive a real AppModel whose engines follow a script, so a reply is either
// fixed or never ends. The others call functions on plain values: chatWith() builds a chat from
// role and text pairs, oldest first, and the snapshot settings come from an environment object
// instead of the process's own.
ChatThread chatWith(QList<std::pair<Message::Role, QString>> messages) {
    ChatThread thread = ChatThread::make(EngineKind::claude);
    for (const auto& [role, text] : messages)
        thread.messages << Message::make(role, QStringLiteral("Claude"), text);
    return thread;
}

// The preview searches back from the last message, passing over tool and system ones, and takes
// the first line that has text. In the fourth case "\n\n**bold**\nrest" loses its blank lines, its
// second line and its asterisks, and gains the prefix for a user: "You: bold". Leading spaces
// stay, which is why the last case has three spaces after the colon.
TEST(ChatPreview, TakesTheNewestUserOrAssistantLine) {
    using Role = Message::Role;
    struct Case {
        QList<std::pair<Role, QString>> messages;
        QString preview;
    };
    const Case cases[] = {
        {{}, "No messages yet"},
        {{{Role::tool, "zellori\n{}"}, {Role::system, "Stopped."}}, "No messages yet"},
        {{{Role::user, "Find the notes"},
          {Role::assistant, "Here they are\nand more"},
          {Role::tool, "zellori\n{}"},
          {Role::system, "Stopped."}},
         "Here they are"},
        {{{Role::user, "\n\n**bold**\nrest"}}, "You: bold"},
        {{{Role::assistant, "Use `ls` and **care**"}}, "Use ls and care"},
        {{{Role::user, "\r\n  spaced line"}}, "You:   spaced line"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(previewText(chatWith(c.messages)), c.preview);
}

TEST(ChatList, ShowsChatsNewestFirstAndFollowsTheModel) {
    ScriptedModel scripted([](const QString&, int) { return testing::textTurn({"Hi there"}); });
    AppModel& model = scripted.model();
    ChatListModel list(model);
    ASSERT_EQ(list.rowCount(), 2);
    auto value = [&](int row, ChatListModel::Role role) {
        return list.data(list.index(row), role);
    };
    // The list runs opposite to the model: threads() holds the Claude chat at 0 and the Codex chat
    // at 1, and the newest chat last.
    EXPECT_EQ(value(0, ChatListModel::EngineRole), "codex");
    EXPECT_EQ(value(1, ChatListModel::EngineRole), "claude");

    // The spies are connected before the first change, since they record only signals sent after
    // that.
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    const QUuid id = model.newThread(EngineKind::claude);
    ASSERT_EQ(inserted.size(), 1);
    // Argument 1 of rowsInserted is the first new row; argument 0 is the parent index.
    EXPECT_EQ(inserted.first().at(1).toInt(), 0) << "a new chat goes to the top";
    EXPECT_EQ(value(0, ChatListModel::ThreadIdRole), id.toString(QUuid::WithoutBraces));

    model.send(QStringLiteral("Hello"));
    // Busy is expected as soon as send() returns, before any event is processed.
    EXPECT_EQ(value(0, ChatListModel::BusyRole), true);
    ASSERT_TRUE(scripted.waitUntilIdle());
    EXPECT_EQ(value(0, ChatListModel::BusyRole), false);
    EXPECT_EQ(value(0, ChatListModel::PreviewRole), "Hi there");
    EXPECT_EQ(value(0, ChatListModel::TitleRole), "Hello");
    // A model reset would make a view rebuild all its rows, so a reply must get by with
    // dataChanged.
    EXPECT_EQ(reset.size(), 0) << "changes update rows in place";
    EXPECT_GT(changed.size(), 0);
    EXPECT_EQ(list.rowCount(), 3);
}

TEST(DevelopmentPage, SendsToAnIdleSelectionOrANewClaudeChat) {
    ScriptedModel scripted([](const QString&, int) {
        testing::ScriptedTurn turn;
        // The first reply must still be open when the page is asked for a second time, or the
        // Codex chat would be idle again.
        turn.endless = true;
        return turn;
    });
    AppModel& model = scripted.model();
    EXPECT_EQ(Development::prompt(),
              "Open the Zellori development page at https://dev.zellori.app/ and summarize what "
              "it lets me do. Don't change anything yet.");

    // An idle Codex chat takes it.
    const QUuid codex = model.threads().at(1).id;
    model.setSelection(codex);
    Development::open(model);
    EXPECT_EQ(model.threads().size(), 2);
    // The prompt is already sent as a message; it is not left in the draft.
    EXPECT_EQ(model.thread(codex)->messages.first().text, Development::prompt());
    ASSERT_TRUE(model.isBusy(codex));

    // A busy one does not: a new Claude chat does.
    Development::open(model);
    ASSERT_EQ(model.threads().size(), 3);
    const ChatThread& fresh = model.threads().last();
    EXPECT_EQ(fresh.engine, EngineKind::claude);
    EXPECT_EQ(model.selection(), fresh.id);
    EXPECT_EQ(fresh.messages.first().text, Development::prompt());
    // Still one message: the second request did not reach the busy chat.
    EXPECT_EQ(model.thread(codex)->messages.size(), 1);
    // Endless turns do not finish by themselves, so they are ended here.
    model.shutdown();
}

TEST(TrayMenu, CountsRespondingChats) {
    // Only 1 takes the singular.
    EXPECT_EQ(respondingText(1), "1 chat responding");
    EXPECT_EQ(respondingText(2), "2 chats responding");
    EXPECT_EQ(respondingText(3), "3 chats responding");
}

TEST(LoginItem, AddsAndRemovesTheAutostartEntry) {
    testing::TemporaryDirectory directory;
    const QString entry =
        QString::fromStdString((directory.path() / "autostart/zellori.desktop").string());
    // The path holds a space, a quote and a percent sign, the characters that a desktop entry's
    // Exec line has to quote or escape.
    LoginItem item(entry, QStringLiteral("/opt/my apps/Zel\"lori%"));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.isEnabled());
    const std::string text = testing::readText(entry.toStdString());
    // In the file this reads Zel\\"lori%%. Exec quoting turns the quote into \", the entry's own
    // string escaping then doubles that backslash, and %% stands for one percent sign, since a
    // single one would begin a field code.
    EXPECT_NE(text.find("Exec=\"/opt/my apps/Zel\\\\\"lori%%\"\n"), std::string::npos) << text;
    EXPECT_EQ(item.setEnabled(true), std::nullopt) << "enabling twice is fine";
    EXPECT_EQ(item.setEnabled(false), std::nullopt);
    EXPECT_FALSE(item.isEnabled());
    EXPECT_EQ(item.setEnabled(false), std::nullopt) << "disabling twice is fine";

    // A configuration folder that is a file: the error is told and nothing is registered.
    const auto notAFolder = directory.path() / "config";
    // A path through a regular file fails for root as well, which a folder without write
    // permission would not.
    testing::writeExecutable(notAFolder, "");
    LoginItem blocked(QString::fromStdString((notAFolder / "autostart/zellori.desktop").string()));
    EXPECT_NE(blocked.setEnabled(true), std::nullopt);
    EXPECT_FALSE(blocked.isEnabled());
}

// The value is split at each small x, and empty parts are dropped: "x1280xx820x" leaves 1280 and
// 820 and is accepted. Exactly two numbers must remain, so "1280x" has too few, "1x2x3" too many,
// and "1280X820" is a single part because the capital X does not separate.
TEST(Snapshot, ParsesTheWindowSize) {
    struct Case {
        QString value;
        std::optional<QSizeF> size;
    };
    const Case cases[] = {
        {"1280x820", QSizeF(1280, 820)},
        {"1000.5x700", QSizeF(1000.5, 700)},
        {"x1280xx820x", QSizeF(1280, 820)},
        {"1280x", std::nullopt},
        {"1x2x3", std::nullopt},
        {"widex820", std::nullopt},
        {"", std::nullopt},
        {"1280X820", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Snapshot::parseSize(c.value), c.size) << c.value.toStdString();
}

TEST(Snapshot, ReadsItsSettingsExactly) {
    QProcessEnvironment environment;
    // Without ZELLORI_SNAPSHOT there are no settings at all, whatever else is set.
    EXPECT_EQ(Snapshot::Settings::read(environment), std::nullopt);

    environment.insert("ZELLORI_SNAPSHOT", "/tmp/out.png");
    std::optional<Snapshot::Settings> settings = Snapshot::Settings::read(environment);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->path, "/tmp/out.png");
    EXPECT_FALSE(settings->layout);
    EXPECT_EQ(settings->prompt, "hello");
    EXPECT_FALSE(settings->codex);
    EXPECT_FALSE(settings->dark);
    EXPECT_FALSE(settings->settingsWindow);

    // Near misses: "Codex", "Dark" and "Settings" differ from the accepted values only in their
    // capital letter, and each must leave its default in place.
    environment.insert("ZELLORI_SNAPSHOT_ENGINE", "Codex");
    environment.insert("ZELLORI_SNAPSHOT_MODE", "layout");
    environment.insert("ZELLORI_LAYOUT_BUSY", "1");
    environment.insert("ZELLORI_SNAPSHOT_PALETTE", "Dark");
    environment.insert("ZELLORI_SNAPSHOT_WINDOW", "Settings");
    settings = Snapshot::Settings::read(environment);
    EXPECT_FALSE(settings->codex) << "values are compared exactly";
    EXPECT_FALSE(settings->dark);
    EXPECT_FALSE(settings->settingsWindow);
    EXPECT_TRUE(settings->layout);
    EXPECT_FALSE(settings->layoutBusy) << "no staging without a data directory of its own";

    environment.insert("ZELLORI_SNAPSHOT_ENGINE", "codex");
    // ZELLORI_LAYOUT_BUSY is still "1" from above; this directory is what now lets layoutBusy
    // become true.
    environment.insert("ZELLORI_DATA_DIR", "/tmp/data");
    environment.insert("ZELLORI_SNAPSHOT_PROMPT", "");
    environment.insert("ZELLORI_SNAPSHOT_SCREEN", "1");
    environment.insert("ZELLORI_SNAPSHOT_PALETTE", "dark");
    environment.insert("ZELLORI_SNAPSHOT_WINDOW", "settings");
    settings = Snapshot::Settings::read(environment);
    EXPECT_TRUE(settings->codex);
    EXPECT_TRUE(settings->layoutBusy);
    EXPECT_EQ(settings->prompt, "");
    EXPECT_TRUE(settings->screen);
    EXPECT_TRUE(settings->dark);
    EXPECT_TRUE(settings->settingsWindow);
}

// The window is passed first yet written second, because the keys are sorted at both levels. Whole
// numbers keep a decimal, so 91 becomes 91.0, and no line break follows the last brace.
TEST(Snapshot, WritesTheLayoutWithSortedKeys) {
    const QByteArray json = Snapshot::layoutJSON(
        {{"window", QRectF(0, 0, 1280, 820)}, {"composer", QRectF(239, 711.5, 692, 91)}});
    EXPECT_EQ(json.toStdString(),
              "{\n  \"composer\": {\n    \"height\": 91.0,\n    \"width\": 692.0,\n    \"x\": "
              "239.0,\n    \"y\": 711.5\n  },\n  \"window\": {\n    \"height\": 820.0,\n    "
              "\"width\": 1280.0,\n    \"x\": 0.0,\n    \"y\": 0.0\n  }\n}");
}

}  // namespace
}  // namespace zellori
