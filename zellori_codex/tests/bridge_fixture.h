// Runs the built zellori-codex against the scripted app-server stand-in and the real tool
// server, each test in a private folder, and reads back what every side saw.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace zellori::codex::testing {

using nlohmann::json;

// Scenario steps of the stand-in (see testing/codex_app_server/scripted_codex.cpp).
json handshake(const json& threadResult = {{"thread", {{"id", "thread-1"}}}},
               const std::string& threadMethod = "thread/start");
json turnStartAnswered();
json turnCompleted();
// Sends an "item/tool/call" request; the caller adds what the bridge must do before answering.
json toolCallRequest(int id, const json& arguments, const std::string& tool = "zellori",
                     const std::string& threadId = "thread-1");
json receiveResponse(int id);
// `first` with the steps of every further list appended.
json steps(std::initializer_list<json> parts);

struct BridgeOutcome {
    std::optional<int> status;
    std::vector<json> lines;
    std::vector<std::string> rawLines;
    std::string errors;
};

using zellori::testing::processIsGone;
// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent);

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest();

    void scriptCodex(const json& scenarioSteps);
    zellori::testing::ChildOptions bridgeOptions() const;
    BridgeOutcome runBridge(const std::vector<std::string>& arguments = {"Open the home page."});
    // Every line the stand-in recorded, and the messages among them.
    std::vector<json> records() const;
    std::vector<json> received() const;
    // The messages received with this method.
    std::vector<json> receivedWith(const std::string& method) const;
    // Waits (bounded) until the stand-in has received `method`.
    bool waitForReceived(const std::string& method) const;

    zellori::testing::TemporaryDirectory directory;
    std::filesystem::path workDirectory;
    std::filesystem::path runtimeDirectory;
    std::filesystem::path codexHome;
    std::filesystem::path scenarioFile;
    std::filesystem::path recordFile;
    std::map<std::string, std::optional<std::string>> environment;
};

}  // namespace zellori::codex::testing
