// One reply from the app model through the real local engine: the client script, the scripted
// Claude stand-in, the tool server and the example service; and the archive when a process that
// saves it is killed at random moments.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "Zellori/core/chats/app_model.h"
#include "Zellori/core/chats/archive_file.h"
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

// The child saves a growing draft and prints its length after each save. Whenever it is killed,
// the file holds the last length it reported or the one it was saving.
TEST(ChatCrashSafety, ArchiveSurvivesKillsDuringSaves) {
    testing::TemporaryDirectory directory;
    const std::string data = (directory.path() / "data").string();
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> pause(5, 60);
    int survivedMidWrite = 0;
    for (int round = 0; round < 30; ++round) {
        testing::ChildProcess child(
            {testing::builtProgram("zellori_archive_saver").string(), data});
        ASSERT_TRUE(child.readLine()) << child.standardError();  // ready and saving
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        ::kill(child.pid(), SIGKILL);
        std::optional<int> status = child.wait();
        ASSERT_EQ(status, 128 + SIGKILL);
        const std::string output = child.readRemainingOutput();
        int reported = -1;
        for (size_t begin = 0, end; (end = output.find('\n', begin)) != std::string::npos;
             begin = end + 1)
            reported = std::stoi(output.substr(begin, end - begin));

        ArchiveFile file(QString::fromStdString(data));
        auto loaded = file.load();
        ASSERT_TRUE(std::holds_alternative<Archive>(loaded))
            << std::get<ArchiveFile::Unreadable>(loaded).description.toStdString();
        const Archive& archive = std::get<Archive>(loaded);
        ASSERT_EQ(archive.threads.size(), 2);
        const QString draft = archive.threads[0].draft;
        EXPECT_EQ(draft, QString(draft.size(), 'x'));
        if (reported >= 0) {
            EXPECT_GE(draft.size(), reported) << "a reported save was lost";
            EXPECT_LE(draft.size(), reported + 1);
            survivedMidWrite += draft.size() == reported + 1 ? 1 : 0;
        }
    }
    RecordProperty("killedAfterTheWriteBeforeTheReport", survivedMidWrite);
}

}  // namespace
}  // namespace zellori
