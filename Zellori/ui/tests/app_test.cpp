// The app as a process: its entry, and its windows laid out in the snapshot mode, busy on a
// holding engine or answering through zellori-host and the scripted model client.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QImage>
#include <nlohmann/json.hpp>

#include "Zellori/ui/tests/app_process.h"
#include "testing/child_process.h"
#include "testing/test_files.h"

namespace {

using nlohmann::json;
using zellori::testing::AppProcess;
using zellori::testing::builtProgram;
using zellori::testing::readText;

// Both lookups use at(), which throws on a missing key, so a view absent from the layout fails the
// test instead of passing as width 0.
double width(const json& layout, const char* name) {
    return layout.at(name).at("width").get<double>();
}

// Both runs share one environment and one picture path; just the place of --mac-owner-sign
// differs. The refused run has to come first, because the second one writes the very layout file
// whose absence the first one checks.
TEST(AppEntry, OwnerSignModeNeverShowsTheWindows) {
    AppProcess app;
    const std::string picture = app.path("out.png").string();
    EXPECT_NE(app.run({{"ZELLORI_SNAPSHOT", picture}, {"ZELLORI_SNAPSHOT_MODE", "layout"}},
                      {"--mac-owner-sign"}),
              0);
    EXPECT_TRUE(readText(picture + ".layout.json").empty());

    // Only as the first argument: elsewhere the app starts as usual.
    EXPECT_EQ(app.run({{"ZELLORI_SNAPSHOT", picture}, {"ZELLORI_SNAPSHOT_MODE", "layout"}},
                      {"-platform", "offscreen", "--mac-owner-sign"}),
              0)
        << app.standardError;
    EXPECT_FALSE(readText(picture + ".layout.json").empty());
}

// AppProcess normally starts the app as nobody when the test runs as root, so asRoot has to be set
// to reach the refusal. Other users cannot start a process as root, hence the skip.
TEST(AppEntry, RootIsRefusedBeforeAnyWindow) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to run as root";
    AppProcess app;
    const std::string picture = app.path("out.png").string();
    EXPECT_EQ(app.run({{"ZELLORI_SNAPSHOT", picture}, {"ZELLORI_SNAPSHOT_MODE", "layout"}}, {},
                      /*asRoot=*/true),
              1);
    EXPECT_EQ(app.output, "");
    EXPECT_TRUE(readText(picture + ".layout.json").empty());
}

// A logout (SIGTERM) or a Ctrl+C (SIGINT) ends the app as its Quit does: it exits with 0 once
// its chats are saved, even when the signal comes right after its window is drawn.
TEST(AppEntry, TerminationSignalsQuitAfterTheLastSave) {
    // A fresh AppProcess for each signal gives each run its own home, so the archive read below
    // cannot be left over from the other signal.
    for (const int signal : {SIGTERM, SIGINT}) {
        AppProcess app;
        // start() is used instead of run() because the signal has to reach a process that is still
        // going. The logging rule makes Qt's render loop report its frames on standard error,
        // which is what the wait below looks for.
        const std::unique_ptr<zellori::testing::ChildProcess> running =
            app.start({{"ZELLORI_DATA_DIR", app.path("data").string()},
                       {"QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true"}});
        ASSERT_TRUE(running->waitForStandardError("Frame rendered", std::chrono::seconds(60)))
            << running->standardError();
        ASSERT_EQ(::kill(running->pid(), signal), 0);
        EXPECT_EQ(running->wait(), 0) << signal << " " << running->standardError();
        // The archive is read after wait() has returned, so the last save is already on disk. The
        // data folder began without chats, and the app fills such a folder with two.
        const std::string saved = readText(app.path("data/conversations.json"));
        ASSERT_FALSE(saved.empty()) << signal;
        EXPECT_EQ(json::parse(saved).at("threads").size(), 2u) << signal;
    }
}

TEST(AppLayout, BusyChatShowsEveryProbedView) {
    AppProcess app;
    const json layout = app.busyLayout("1280x820");
    // busyLayout() gives null when no layout was written; stopping here reports the app's own
    // output before the lookups below throw.
    ASSERT_TRUE(layout.is_object()) << app.output << app.standardError;
    for (const char* name : {"window", "viewport", "sidebar", "new-claude-chat", "new-codex-chat",
                             "chat-row-claude", "chat-row-codex", "message-user", "composer",
                             "message-input", "stop-response", "send-message", "pause-goal"}) {
        EXPECT_TRUE(layout.contains(name)) << name;
    }
    // This compares the two JSON objects whole, so every value recorded for the window has to
    // match the viewport's.
    EXPECT_EQ(layout.at("window"), layout.at("viewport"));
    EXPECT_EQ(width(layout, "viewport"), 1280);
    EXPECT_EQ(layout.at("viewport").at("height").get<double>(), 820);
    // Being listed is not enough to be seen: a view can be in the layout with no width.
    EXPECT_GT(width(layout, "stop-response"), 0);

    // The layout file is indented, with sorted keys.
    const std::string text = readText(app.path("busy-1280x820.png").string() + ".layout.json");
    // The search text needs a line break, two spaces before the view's name and four before its
    // first value. "height" comes first because it sorts ahead of "width" and "x".
    EXPECT_NE(text.find("\n  \"chat-row-claude\": {\n    \"height\": "), std::string::npos);

    // The picture is the whole window, a title bar above the content.
    const QImage picture(QString::fromStdString(app.path("busy-1280x820.png").string()));
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), 1280);
    EXPECT_GT(picture.height(), 820);

    // The app quit while the staged turn was open: the next start finds it interrupted.
    const json archive = json::parse(readText(app.path("data-1280x820/conversations.json")));
    // The size is asserted first because at(0) would throw on an empty list.
    ASSERT_EQ(archive.at("runningThreadIds").size(), 1);
    const json& staged = archive.at("threads").at(0);
    EXPECT_EQ(archive.at("runningThreadIds").at(0), staged.at("id"));
    EXPECT_EQ(staged.at("engine"), "claude");
    // The draft is still in the archive after the quit, so text typed during a running turn is
    // kept without being sent.
    EXPECT_EQ(staged.at("draft"), "Interrupting instructions");
    EXPECT_EQ(staged.at("rubric"), "Offline layout goal");
}

TEST(AppLayout, ColumnsFollowTheWindowWidth) {
    struct Case {
        std::string size;
        double inspector;
    };
    // Each width expects its own inspector width, while the sidebar stays at 210 in all three.
    // Each case starts a new app, so no layout carries over to the next.
    for (const Case& c : {Case{"1000x700", 260}, Case{"1200x800", 300}, Case{"1600x900", 330}}) {
        SCOPED_TRACE(c.size);
        AppProcess app;
        const json layout = app.busyLayout(c.size);
        ASSERT_TRUE(layout.is_object()) << app.output << app.standardError;
        EXPECT_EQ(width(layout, "sidebar"), 210);
        EXPECT_EQ(width(layout, "page-inspector"), c.inspector);
        const double viewport = width(layout, "viewport");
        // std::stod reads the leading number and stops at the "x", so "1000x700" gives 1000.
        EXPECT_EQ(viewport, std::stod(c.size));
        // The composer is at most 760 wide, centred in the middle column.
        const double middle = viewport - 210 - c.inspector - 2;
        // At 1000 the middle is 1000 - 210 - 260 - 2 = 528 and the composer 528 - 56 = 472. At
        // 1600 the middle is 1058, and 1002 is cut to 760.
        EXPECT_EQ(width(layout, "composer"), std::min(760.0, middle - 56));
        // The 211 is the sidebar's 210 plus one of the 2 taken off the middle. At 1000 the
        // composer starts at 211 + (528 - 472) / 2 = 239, at 1600 at 211 + 149 = 360. The
        // tolerance of 1 leaves room for rounding.
        EXPECT_NEAR(layout.at("composer").at("x").get<double>(),
                    211 + (middle - width(layout, "composer")) / 2, 1);
    }
}

TEST(AppLayout, BusyStagingNeedsItsOwnDataDirectory) {
    AppProcess app;
    const std::string picture = app.path("out.png").string();
    // Busy staging is asked for without ZELLORI_DATA_DIR, the one setting this test leaves out on
    // purpose. The layout still has to be written, since parsing an empty text would throw.
    app.run({{"ZELLORI_SNAPSHOT", picture},
             {"ZELLORI_SNAPSHOT_MODE", "layout"},
             {"ZELLORI_LAYOUT_BUSY", "1"}});
    const json layout = json::parse(readText(picture + ".layout.json"));
    EXPECT_FALSE(layout.contains("message-user"));
    // A hidden goal button may still be listed, so it counts as shown only with a width above 0.
    EXPECT_FALSE(layout.contains("pause-goal") &&
                 layout.at("pause-goal").at("width").get<double>() > 0);
}

// A run with no chat of the engine it is asked for has nothing to stage: the app ends, and
// writes neither the layout file nor the picture.
TEST(AppLayout, WithoutAChatOfTheAskedEngineTheRunEndsWritingNothing) {
    AppProcess app;
    const std::filesystem::path data = app.path("data");
    std::filesystem::create_directory(data);
    // When the test runs as root the app runs as nobody, who could not write to a folder that root
    // created with the usual permissions.
    std::filesystem::permissions(data, std::filesystem::perms::all);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the app starts.
    std::ofstream(data / "conversations.json") << json{
        {"version", 1},
        {"threads",
         json::array({{{"draft", ""},
                       {"engine", "claude"},
                       {"id", "8D03F4E6-B8FB-469D-AED7-52B5376D0820"},
                       {"messages", json::array()},
                       {"title", "Only Claude"}}})}}.dump();
    const std::string picture = app.path("out.png").string();
    // The only chat is a claude one while the run asks for codex. Finding nothing to stage still
    // counts as a normal end, so the status is 0.
    EXPECT_EQ(app.run({{"ZELLORI_SNAPSHOT", picture},
                       {"ZELLORI_SNAPSHOT_MODE", "layout"},
                       {"ZELLORI_SNAPSHOT_ENGINE", "codex"},
                       {"ZELLORI_DATA_DIR", data.string()}}),
              0)
        << app.standardError;
    EXPECT_FALSE(std::filesystem::exists(picture));
    EXPECT_FALSE(std::filesystem::exists(picture + ".layout.json"));
}

TEST(AppLayout, PromptSnapshotWaitsForTheReplyThroughTheHost) {
    AppProcess app;
    // The scenario has a single step, and its text is the reply expected in the archive at the
    // end. The ** marks have to come through unchanged.
    std::ofstream(app.path("scenario.json"))
        << json({{"steps", {{{"say", "Hello from the **scripted** model"}}}}}).dump();
    zellori::testing::ChildOptions options;
    options.environment = {{"CLAUDE", builtProgram("scripted-claude").string()},
                           {"ZELLORI_SCRIPTED_CLAUDE_SCENARIO", app.path("scenario.json").string()},
                           {"ZELLORI_SKIP_FIXTURE", "1"}};
    // The host and the app are given this same token file, so it has to exist before either
    // starts.
    std::ofstream(app.path("token")) << std::string(64, 'c') << "\n";
    // The host is declared after app and so is destroyed before it, while the folder with its
    // port, token and data files is still in place.
    zellori::testing::ChildProcess host(
        {builtProgram("zellori-host").string(), "--port-file", app.path("port").string(),
         "--client-dir", ZELLORI_BUILD_CLIENT_DIR, "--data-dir", app.path("host-data").string(),
         "--token-file", app.path("token").string()},
        options);
    // The host writes its port once it is up; this polls for at most 200 times 25 ms, about five
    // seconds.
    for (int i = 0; i < 200 && readText(app.path("port")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string port = readText(app.path("port"));
    // The port is appended to a URL below, so a trailing line break has to go: "8080\n" becomes
    // "8080". The cast is needed because std::isspace is undefined for negative char values.
    while (!port.empty() && std::isspace(static_cast<unsigned char>(port.back())))
        port.pop_back();
    // This also catches a host that never came up, as the loop above ends quietly when its time is
    // over.
    ASSERT_FALSE(port.empty());

    const std::string picture = app.path("prompt.png").string();
    EXPECT_EQ(app.run({{"ZELLORI_SNAPSHOT", picture},
                       {"ZELLORI_SNAPSHOT_PROMPT", "Say hello"},
                       {"ZELLORI_DATA_DIR", app.path("data").string()},
                       {"ZELLORI_CHAT_ORIGIN", "http://127.0.0.1:" + port},
                       {"ZELLORI_CHAT_TOKEN_FILE", app.path("token").string()}}),
              0);
    EXPECT_EQ(app.output, "");
    const json layout = json::parse(readText(picture + ".layout.json"));
    EXPECT_TRUE(layout.contains("message-assistant"));

    const json archive = json::parse(readText(app.path("data/conversations.json")));
    const json& messages = archive.at("threads").at(0).at("messages");
    // One prompt makes two messages, the user's and the reply. Had the app ended before the reply
    // was complete, the text below would differ or the thread would still be listed as running.
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages.at(0).at("text"), "Say hello");
    EXPECT_EQ(messages.at(1).at("role"), "assistant");
    EXPECT_EQ(messages.at(1).at("text"), "Hello from the **scripted** model");
    EXPECT_TRUE(archive.at("runningThreadIds").empty());
}

}  // namespace
