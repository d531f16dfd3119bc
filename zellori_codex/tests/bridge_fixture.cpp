#include "zellori_codex/tests/bridge_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/atomic_file.h"
#include "testing/test_files.h"

namespace zellori::codex::testing {

using zellori::testing::builtProgram;

// The order is the one the bridge must keep: initialize, the initialized notification,
// config/read, then the thread method. The two configured servers, github and docs, are there so
// that a test can check that the thread is started with both disabled.
json handshake(const json& threadResult, const std::string& threadMethod) {
    return json::array({
        {{"receive", "initialize"}, {"result", {{"userAgent", "scripted"}}}},
        {{"receive", "initialized"}},
        {{"receive", "config/read"},
         {"result",
          {{"config",
            {{"mcp_servers", {{"github", {{"command", "gh"}}}, {"docs", {{"url", "x"}}}}}}}}}},
        {{"receive", threadMethod}, {"result", threadResult}},
    });
}

json turnStartAnswered() {
    return json::array({{{"receive", "turn/start"}, {"result", {{"turn", {{"id", "turn-1"}}}}}}});
}

json turnCompleted() {
    return json::array(
        {{{"send",
           {{"method", "turn/completed"},
            {"params", {{"threadId", "thread-1"}, {"turn", {{"status", "completed"}}}}}}}}});
}

// The call identifier is derived from the request's, so id 7 gives "call-7".
json toolCallRequest(int id, const json& arguments, const std::string& tool,
                     const std::string& threadId) {
    return json::array({{{"send",
                          {{"id", id},
                           {"method", "item/tool/call"},
                           {"params",
                            {{"threadId", threadId},
                             {"turnId", "turn-1"},
                             {"callId", "call-" + std::to_string(id)},
                             {"tool", tool},
                             {"arguments", arguments}}}}}}});
}

json receiveResponse(int id) {
    return json::array({{{"receiveResponse", id}}});
}

// Flattens one level: a handshake of four steps and a one-step list give a single list of five.
json steps(std::initializer_list<json> parts) {
    json all = json::array();
    for (const json& part : parts) {
        for (const json& step : part) {
            all.push_back(step);
        }
    }
    return all;
}

// Finds children by scanning /proc and comparing the parent recorded in each process's stat line.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Entries whose names are not purely digits are not processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // A process may exit between the directory listing and this read; it is then skipped.
        if (!std::getline(stat, text)) {
            continue;
        }
        // The program name stands in parentheses and may itself contain spaces or a ")", so the
        // last one marks its end. For "12 (a) b) S 7" the fields read from there are state "S" and
        // parent 7.
        size_t end = text.rfind(')');
        if (end == std::string::npos) {
            continue;
        }
        // After the name: state, then the parent's pid.
        std::istringstream fields(text.substr(end + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        // A zombie has already exited and merely waits to be reaped, so it is not counted.
        if (ppid == parent && state != "Z") {
            children.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return children;
}

// `directory` is declared before the paths, so it exists when they are built from it. The runtime
// folder is not created here; a turn test checks its mode after the bridge has run.
BridgeTest::BridgeTest()
    : workDirectory(directory.path() / "work"),
      runtimeDirectory(directory.path() / "state" / "runtime"),
      codexHome(directory.path() / "codex-home"),
      scenarioFile(directory.path() / "scenario.json"),
      recordFile(directory.path() / "record.jsonl") {
    std::filesystem::create_directories(workDirectory);
    std::filesystem::create_directories(codexHome);
    // The mode "freeform" differs from the "direct" that a turn test expects in the catalog the
    // bridge derives from this file.
    writeFileAtomically(codexHome / "models_cache.json",
                        R"({"models":[{"slug":"gpt-test","tool_mode":"freeform"}]})");
    environment = {
        {"CODEX", builtProgram("scripted-codex").string()},
        {"ZELLORI_MCP", builtProgram("zellori-mcp").string()},
        {"ZELLORI_WORK_DIR", workDirectory.string()},
        {"ZELLORI_RUNTIME_DIR", runtimeDirectory.string()},
        {"CODEX_HOME", codexHome.string()},
        {"ZELLORI_SCRIPTED_CODEX_SCENARIO", scenarioFile.string()},
        {"ZELLORI_SCRIPTED_CODEX_RECORD", recordFile.string()},
        {"ZELLORI_PAGE_FILE", std::nullopt},
        {"ZELLORI_CODEX_CONFIG_JSON", std::nullopt},
        {"ZELLORI_INSTRUCTIONS", std::nullopt},
        {"ZELLORI_MODEL", std::nullopt},
        {"ZELLORI_CODEX_RESUME", std::nullopt},
        {"ZELLORI_CODEX_REASONING_EFFORT", std::nullopt},
        {"ZELLORI_MARKUP_IN_TOOL", std::nullopt},
        {"ZELLORI_CATALOG", std::nullopt},
    };
}

void BridgeTest::scriptCodex(const json& scenarioSteps) {
    writeFileAtomically(scenarioFile, json({{"steps", scenarioSteps}}).dump());
}

zellori::testing::ChildOptions BridgeTest::bridgeOptions() const {
    return {environment, directory.path()};
}

// Runs one bridge to its end and keeps each output line twice, as text for byte comparisons and
// parsed for the rest. A line that is not JSON makes the parse throw, which fails the test.
BridgeOutcome BridgeTest::runBridge(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{builtProgram("zellori-codex").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    zellori::testing::ChildProcess bridge(command, bridgeOptions());
    bridge.closeInput();
    BridgeOutcome outcome;
    // Output is read before waiting, so that a bridge with much to print is not stuck on a full
    // pipe while the test waits for its exit.
    std::istringstream output(bridge.readRemainingOutput());
    outcome.status = bridge.wait();
    for (std::string line; std::getline(output, line);) {
        outcome.rawLines.push_back(line);
        outcome.lines.push_back(json::parse(line));
    }
    outcome.errors = bridge.standardError();
    return outcome;
}

std::vector<json> BridgeTest::records() const {
    return zellori::testing::readJSONLines(recordFile);
}

std::vector<json> BridgeTest::received() const {
    std::vector<json> messages;
    for (const json& record : records()) {
        // Other records, such as "started" and "grandchild", are not messages.
        if (record.contains("received")) {
            messages.push_back(record["received"]);
        }
    }
    return messages;
}

std::vector<json> BridgeTest::receivedWith(const std::string& method) const {
    std::vector<json> messages;
    for (const json& message : received()) {
        // Responses have no "method"; the default keeps the lookup from throwing on them.
        if (message.value("method", "") == method) {
            messages.push_back(message);
        }
    }
    return messages;
}

// Rereads the record file up to 2000 times with 10 ms between, so it gives up after about 20
// seconds.
bool BridgeTest::waitForReceived(const std::string& method) const {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (!receivedWith(method).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace zellori::codex::testing
