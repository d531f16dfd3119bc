// One app at a time on a user's chats: app processes started on one data folder, one after the
// other, at the same moment, and after one of them crashed.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Zellori/ui/tests/app_process.h"
#include "testing/child_process.h"
#include "testing/test_files.h"

namespace {

using nlohmann::json;
using zellori::testing::AppProcess;
using zellori::testing::ChildProcess;
using zellori::testing::processIsGone;
using zellori::testing::readText;
using Environment = std::map<std::string, std::optional<std::string>>;

// Checks `ready` every 50 ms for at most a minute; whether it came true.
bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 1200; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// The file's inode, 0 while there is none.
ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::vector<std::string> chatIds(const std::string& archive) {
    const json parsed = json::parse(archive);
    std::vector<std::string> ids;
    for (const json& thread : parsed.at("threads"))
        ids.push_back(thread.at("id").get<std::string>());
    return ids;
}

// Stops an app that runs until it is closed, as logging out would.
void endApp(ChildProcess& app) {
    ::kill(app.pid(), SIGTERM);
    EXPECT_TRUE(app.wait());
}

TEST(SingleInstance, ASecondStartShowsTheFirstAppAndLeavesTheChatsToIt) {
    AppProcess app;
    const auto archive = app.path("data/conversations.json");
    const Environment onTheFolder = {{"ZELLORI_DATA_DIR", app.path("data").string()},
                                     {"QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true"}};
    const std::unique_ptr<ChildProcess> first = app.start(onTheFolder);
    // Once its window is drawn and its first save is on disk (written off the UI thread), the
    // app changes nothing more.
    ASSERT_TRUE(first->waitForStandardError("Frame rendered", std::chrono::seconds(60)))
        << first->standardError();
    ASSERT_TRUE(eventually([&] {
        return std::filesystem::exists(archive) && chatIds(readText(archive)).size() == 2u;
    }));
    const std::string chats = readText(archive);
    const ino_t written = inodeOf(archive);
    ASSERT_EQ(chatIds(chats).size(), 2u);

    // The login item and a click in the menu: the second start hands over and leaves, with 0
    // only once the first app has answered that its window is shown.
    EXPECT_EQ(app.run(onTheFolder), 0) << app.standardError;
    EXPECT_EQ(app.output, "");
    // A snapshot run stands aside too, without a picture of another app's window.
    const std::string picture = app.path("out.png").string();
    Environment snapshot = onTheFolder;
    snapshot.insert({{"ZELLORI_SNAPSHOT", picture}, {"ZELLORI_SNAPSHOT_MODE", "layout"}});
    EXPECT_EQ(app.run(snapshot), 1);
    EXPECT_NE(app.standardError.find("already running"), std::string::npos) << app.standardError;
    EXPECT_FALSE(std::filesystem::exists(picture + ".layout.json"));

    EXPECT_FALSE(processIsGone(first->pid())) << "the first app runs on";
    EXPECT_EQ(inodeOf(archive), written) << "no other process replaced the file";
    endApp(*first);
    EXPECT_EQ(readText(archive), chats);
    EXPECT_EQ(chatIds(readText(archive)), chatIds(chats));
}

TEST(SingleInstance, StartsAtTheSameMomentLeaveExactlyOneApp) {
    AppProcess app;
    const Environment onTheFolder = {{"ZELLORI_DATA_DIR", app.path("data").string()}};
    std::vector<std::unique_ptr<ChildProcess>> starts;
    for (int i = 0; i < 3; ++i)
        starts.push_back(app.start(onTheFolder));
    const auto ended = [&] {
        int count = 0;
        for (const auto& start : starts)
            count += processIsGone(start->pid()) ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return ended() == 2; })) << ended() << " of 3 ended";

    int running = 0;
    for (const auto& start : starts) {
        if (processIsGone(start->pid())) {
            EXPECT_EQ(start->wait(), 0) << start->standardError();
        } else {
            ++running;
            endApp(*start);
        }
    }
    EXPECT_EQ(running, 1);
    EXPECT_EQ(chatIds(readText(app.path("data/conversations.json"))).size(), 2u);
}

TEST(SingleInstance, WhatACrashedAppLeftBehindDoesNotStopTheNextStart) {
    AppProcess app;
    const auto archive = app.path("data/conversations.json");
    const Environment onTheFolder = {{"ZELLORI_DATA_DIR", app.path("data").string()}};
    {
        const std::unique_ptr<ChildProcess> crashed = app.start(onTheFolder);
        ASSERT_TRUE(eventually([&] { return !readText(archive).empty(); }))
            << crashed->standardError();
        ::kill(crashed->pid(), SIGKILL);
        ASSERT_TRUE(crashed->wait());
    }
    bool socketLeft = false;
    for (const auto& entry : std::filesystem::directory_iterator(app.path("data")))
        socketLeft = socketLeft || entry.is_socket();
    ASSERT_TRUE(socketLeft) << "the crashed app's socket is still there";
    // It crashed during a reply, which its last save lists as running: the next app notes the
    // interruption and saves, which shows that it has the folder (a start with nothing to repair
    // leaves the file alone).
    json left = json::parse(readText(archive));
    left["runningThreadIds"] = {left.at("threads").at(0).at("id")};
    std::ofstream(archive) << left.dump();

    const ino_t crashedWrote = inodeOf(archive);
    const std::unique_ptr<ChildProcess> next = app.start(onTheFolder);
    // The next app has the folder once it has saved the chats it read.
    ASSERT_TRUE(eventually([&] { return inodeOf(archive) != crashedWrote; }))
        << next->standardError();
    EXPECT_EQ(app.run(onTheFolder), 0) << "it answers a later start: " << app.standardError;
    EXPECT_FALSE(processIsGone(next->pid()));
    endApp(*next);
}

// The lock cannot be made where the chats are kept: the app starts as before, and its window
// says why the chats are not saved.
TEST(SingleInstance, AnUnusableDataFolderStillStartsTheApp) {
    AppProcess app;
    std::ofstream(app.path("not-a-folder")) << "";
    const std::string picture = app.path("out.png").string();
    EXPECT_EQ(app.run({{"ZELLORI_DATA_DIR", app.path("not-a-folder").string()},
                       {"ZELLORI_SNAPSHOT", picture},
                       {"ZELLORI_SNAPSHOT_MODE", "layout"}}),
              0)
        << app.standardError;
    EXPECT_FALSE(readText(picture + ".layout.json").empty());
}

}  // namespace
