// One reply from the app model through the real local engine: the client script, the scripted
// Claude stand-in, the tool server and the example service; and the archive when a process that
// saves it is killed at random moments.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "Zellori/core/chats/app_model.h"
#include "Zellori/core/chats/archive_file.h"
#include "Zellori/core/chats/tests/archive_saver_kill.h"
#include "Zellori/core/engines/cli_engine.h"
#include "testing/child_process.h"
#include "testing/scripted_engine.h"
#include "testing/temporary_directory.h"

namespace zellori {
namespace {

using nlohmann::json;

TEST(ChatEndToEnd, ReplyThroughTheLocalEngine) {
    testing::TemporaryDirectory directory;
    const std::filesystem::path root = directory.path();
    std::ofstream(root / "scenario.json")
        << json({{"steps", {{{"say", "Looking"}}, {{"call", ":o example"}}, {{"say", "Done"}}}}})
               .dump();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CLAUDE",
                       QString::fromStdString(testing::builtProgram("scripted-claude").string()));
    environment.insert("ZELLORI_SCRIPTED_CLAUDE_SCENARIO",
                       QString::fromStdString((root / "scenario.json").string()));
    environment.insert("ZELLORI_DEMO", "1");
    environment.remove("ZELLORI_SKIP_FIXTURE");
    environment.remove("ZELLORI_CATALOG");
    const QString engineData = QString::fromStdString((root / "engines").string());

    AppModel model(QString::fromStdString((root / "data").string()),
                   [&](EngineKind kind, QUuid id) -> std::shared_ptr<Engine> {
                       return CLIEngine::create(kind, id, QStringLiteral(ZELLORI_BUILD_CLIENT_DIR),
                                                engineData, environment);
                   });
    const QUuid id = model.threads()[0].id;
    model.interruptAndSend("find the example", id);
    ASSERT_TRUE(testing::waitUntil([&] { return model.busyThreadIds().isEmpty(); }, 60000));
    model.waitForSaves();

    const ChatThread& chat = *model.thread(id);
    EXPECT_EQ(chat.title, "find the example");
    ASSERT_EQ(chat.messages.size(), 4) << chat.messages.last().text.toStdString();
    EXPECT_EQ(chat.messages[1].text, "Looking");
    EXPECT_EQ(chat.messages[2].role, Message::Role::tool);
    EXPECT_EQ(chat.messages[2].text, "mcp__zellori__zellori\n{\"keys\":\":o example\"}");
    EXPECT_EQ(chat.messages[3].text, "Done");
    for (const Message& message : chat.messages)
        EXPECT_EQ(message.engineLabel, "Claude");
    ASSERT_TRUE(chat.page);
    EXPECT_TRUE(chat.page->uri.startsWith("http://127.0.0.1:")) << chat.page->uri.toStdString();
    EXPECT_FALSE(chat.page->images.isEmpty());

    ArchiveFile file(QString::fromStdString((root / "data").string()));
    auto loaded = file.load();
    ASSERT_TRUE(std::holds_alternative<Archive>(loaded));
    EXPECT_EQ(std::get<Archive>(loaded).threads, model.threads());
    model.shutdown();
}

// The child types a growing draft while the writer thread saves it, and waits for the writer
// every eighth letter. Whenever it is killed, mid-write of the writer thread too, the file
// loads with a draft it typed, no older than the last one it saw written.
TEST(ChatCrashSafety, ArchiveSurvivesKillsDuringSaves) {
    testing::TemporaryDirectory directory;
    const std::filesystem::path data = directory.path() / "data";
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> pause(5000, 60000);
    int midWrite = 0;
    for (int round = 0; round < 30; ++round) {
        const testing::SaverKill kill =
            testing::killArchiveSaver(data, std::chrono::microseconds(pause(random)));
        ASSERT_EQ(kill.problem, "") << "round " << round << ": file draft " << kill.draft
                                    << ", saved " << kill.saved << ", typed " << kill.typed;
        midWrite += kill.midWrite ? 1 : 0;
    }
    RecordProperty("killedMidWrite", midWrite);
    // Writes take most of the saver's time, so some of the kills must land in one; were none
    // to, the test would not show what it is for.
    EXPECT_GT(midWrite, 0);
}

}  // namespace
}  // namespace zellori
