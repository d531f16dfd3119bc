// A stand-in for the Claude command-line tool as Zellori's client script runs it: print mode with
// streaming JSON events, the MCP servers of --mcp-config started and used as a real MCP client,
// and a scenario of replies and tool calls instead of a model.
//
// Environment: ZELLORI_SCRIPTED_CLAUDE_SCENARIO names the scenario file (required), a JSON object
// {"steps": [...], "sessionId": ID (optional; announced instead of the one from the arguments)}.
// ZELLORI_SCRIPTED_CLAUDE_RECORD (optional) names a file that gets one JSON line per event:
//   {"started": {"arguments", "cwd", "pid", "environment" (CLAUDE, PATH, ZELLORI_*)}}
//   {"prompt": TEXT}                          the prompt, once the command line was accepted
//   {"toolServer": {"name", "command", "arguments", "pid"}}   an MCP server started
//   {"toolServerFailed": {"name", "error"}}
//   {"toolServerEnded": {"name", "pid", "status"}}           after it was waited for
//   {"paused": true}                          a pause began; stop signals are handled from here
//   {"terminated": SIGNAL}                    a pause ended by SIGTERM, SIGINT or SIGHUP
//
// Output: {"type":"system","subtype":"init","session_id":...} first (the --session-id value, the
// --resume value, or a fresh UUID), then a line per step, then a result line.
// Steps (one action each):
//   {"say": TEXT}                  an assistant line with one text element
//   {"call": KEYS}                 an assistant line with a tool_use element (input {"keys": KEYS};
//                                  an object instead of a text is the whole input), the tools/call
//                                  to the server, and a user line with the tool_result; "tool"
//                                  names another tool than mcp__zellori__zellori
//   {"stderr": TEXT, "count": N}   writes TEXT N times (default 1) to standard error
//   {"write": TEXT, "count": N}    writes TEXT N times to standard output, nothing added
//   {"fail": TEXT or OBJECT, "status": N}   a result line with is_error true and "errors" [TEXT]
//                                  (or the OBJECT's members, e.g. {"result": TEXT}), then exit N
//                                  (default 1)
//   {"exit": N}                    exits with N at once, without a result line
//   {"ignoreTerminate": true}      ignores SIGTERM from now on
//   {"pause": true}                waits for SIGTERM, SIGINT or SIGHUP, ends the tool servers and
//                                  dies of that signal
// Without a fail or exit step the run ends with a result line, is_error false, and status 0. The
// tool servers' standard input is closed and they are waited for before every exit. A command
// line the real tool would refuse gives its error line and status 1; a broken scenario status 3.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "common/json_text.h"
#include "common/uuid.h"
#include "testing/scripted_claude/claude_command_line.h"
#include "testing/scripted_claude/tool_server_client.h"

extern char** environ;

namespace {

using nlohmann::json;
using zellori::scripted::ToolServerClient;
using zellori::scripted::ToolServerError;

struct ConnectedServer {
    std::string name;
    std::unique_ptr<ToolServerClient> client;
    std::vector<std::string> tools;
};

struct Run {
    std::string sessionId;
    std::vector<std::string> allowedTools;
    std::vector<ConnectedServer> servers;
    std::string lastText;
    int turns = 0;
    int nextToolUse = 0;
};

std::ofstream recordFile;
Run run;

void record(const json& event) {
    if (recordFile.is_open()) {
        recordFile << zellori::compactJSON(event, zellori::Slashes::plain) << '\n' << std::flush;
    }
}

void endToolServers() {
    for (ConnectedServer& server : run.servers) {
        pid_t pid = server.client->pid();
        int status = server.client->finish();
        record({{"toolServerEnded", {{"name", server.name}, {"pid", pid}, {"status", status}}}});
    }
    run.servers.clear();
}

[[noreturn]] void endRun(int status) {
    endToolServers();
    std::exit(status);
}

[[noreturn]] void breakScenario(const std::string& reason) {
    std::cerr << "scripted-claude: " << reason << std::endl;
    endRun(3);
}

void writeOrEndRun(int fd, const std::string& bytes) {
    if (zellori::writeAll(fd, bytes)) {
        // Nobody reads any more; there is no one left to tell.
        endRun(3);
    }
}

void printLine(const json& line) {
    writeOrEndRun(1, zellori::compactJSON(line, zellori::Slashes::plain) + "\n");
}

json message(const std::string& role, const json& content) {
    json body = {{"role", role}, {"content", content}};
    if (role == "assistant") {
        body["type"] = "message";
        body["model"] = "scripted";
    }
    return {{"type", role},
            {"message", body},
            {"parent_tool_use_id", nullptr},
            {"session_id", run.sessionId}};
}

std::string readStandardInput() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Each --mcp-config value is a file or, when it begins with "{", the JSON itself.
json mcpServersOf(const std::vector<std::string>& configs) {
    json servers = json::object();
    for (const std::string& config : configs) {
        json parsed;
        try {
            parsed = json::parse(config.rfind('{', 0) == 0 ? config : zellori::readFile(config));
        } catch (const std::exception& error) {
            throw zellori::scripted::CommandLineError("Error: Invalid MCP configuration: " +
                                                      std::string(error.what()));
        }
        if (!parsed.is_object() || !parsed.value("mcpServers", json()).is_object()) {
            throw zellori::scripted::CommandLineError(
                "Error: Invalid MCP configuration: mcpServers must be an object");
        }
        for (const auto& [name, server] : parsed["mcpServers"].items()) {
            servers[name] = server;
        }
    }
    return servers;
}

void connect(const std::string& name, const json& server) {
    try {
        if (!server.is_object() || server.value("type", "stdio") != "stdio" ||
            !server.value("command", json()).is_string()) {
            throw ToolServerError("only stdio servers with a command are scripted");
        }
        std::vector<std::string> arguments =
            server.value("args", json::array()).get<std::vector<std::string>>();
        std::map<std::string, std::string> environment =
            server.value("env", json::object()).get<std::map<std::string, std::string>>();
        std::string command = server["command"].get<std::string>();
        auto client = std::make_unique<ToolServerClient>(command, arguments, environment);
        record({{"toolServer",
                 {{"name", name},
                  {"command", command},
                  {"arguments", arguments},
                  {"pid", client->pid()}}}});
        ConnectedServer connected{name, std::move(client), {}};
        run.servers.push_back(std::move(connected));
        ToolServerClient& tools = *run.servers.back().client;
        tools.request("initialize",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "scripted-claude"}, {"version", "1"}}}});
        tools.notify("notifications/initialized", json::object());
        json listed = tools.request("tools/list", json::object());
        for (const json& tool : listed.value("tools", json::array())) {
            run.servers.back().tools.push_back(tool.value("name", ""));
        }
    } catch (const std::exception& error) {
        // Like the real tool: a server that fails is reported and the turn goes on without it.
        record({{"toolServerFailed", {{"name", name}, {"error", error.what()}}}});
    }
}

json initLine() {
    json tools = json::array();
    json servers = json::array();
    for (const ConnectedServer& server : run.servers) {
        servers.push_back({{"name", server.name}, {"status", "connected"}});
        for (const std::string& tool : server.tools) {
            tools.push_back("mcp__" + server.name + "__" + tool);
        }
    }
    return {{"type", "system"},
            {"subtype", "init"},
            {"session_id", run.sessionId},
            {"tools", tools},
            {"mcp_servers", servers},
            {"model", "scripted"},
            {"permissionMode", "default"}};
}

bool isAllowed(const std::string& tool, const std::string& serverName) {
    for (const std::string& rule : run.allowedTools) {
        if (rule == tool || rule == "mcp__" + serverName) {
            return true;
        }
    }
    return false;
}

// The MCP tool result as the real tool shows it in a tool_result element.
json toolResultContent(const json& result) {
    json content = json::array();
    for (const json& item : result.value("content", json::array())) {
        if (item.value("type", "") == "image") {
            content.push_back({{"type", "image"},
                               {"source",
                                {{"type", "base64"},
                                 {"media_type", item.value("mimeType", "")},
                                 {"data", item.value("data", "")}}}});
        } else {
            content.push_back(item);
        }
    }
    return content;
}

json callTool(const std::string& tool, const json& input, bool& isError) {
    isError = true;
    for (ConnectedServer& server : run.servers) {
        std::string prefix = "mcp__" + server.name + "__";
        if (tool.rfind(prefix, 0) != 0) {
            continue;
        }
        std::string name = tool.substr(prefix.size());
        if (std::find(server.tools.begin(), server.tools.end(), name) == server.tools.end()) {
            break;
        }
        if (!isAllowed(tool, server.name)) {
            return json::array({{{"type", "text"},
                                 {"text", "Claude requested permissions to use " + tool +
                                              ", but you haven't granted it yet."}}});
        }
        try {
            json result =
                server.client->request("tools/call", {{"name", name}, {"arguments", input}});
            isError = result.value("isError", false);
            return toolResultContent(result);
        } catch (const ToolServerError& error) {
            return json::array({{{"type", "text"}, {"text", error.what()}}});
        }
    }
    return json::array({{{"type", "text"}, {"text", "Error: No such tool available: " + tool}}});
}

volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int number) {
    stopSignal = number;
}

[[noreturn]] void pauseUntilSignalled() {
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stopSignals, number);
    }
    ::sigprocmask(SIG_BLOCK, &stopSignals, &previous);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        ::sigaction(number, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {
            struct sigaction handler {};
            handler.sa_handler = onStopSignal;
            ::sigaction(number, &handler, nullptr);
        }
    }
    record({{"paused", true}});
    while (stopSignal == 0) {
        ::sigsuspend(&previous);
    }
    int number = stopSignal;
    record({{"terminated", number}});
    endToolServers();
    ::signal(number, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::raise(number);
    std::exit(128 + number);
}

std::string repeated(const json& step, const std::string& member) {
    std::string text = step[member].get<std::string>();
    std::string bytes;
    for (int64_t i = 0, count = step.value("count", 1); i < count; ++i) {
        bytes += text;
    }
    return bytes;
}

void runStep(const json& step) {
    if (step.contains("say")) {
        run.lastText = step["say"].get<std::string>();
        ++run.turns;
        printLine(message("assistant", json::array({{{"type", "text"}, {"text", run.lastText}}})));
    } else if (step.contains("call")) {
        json input = step["call"].is_string() ? json{{"keys", step["call"]}} : step["call"];
        std::string tool = step.value("tool", "mcp__zellori__zellori");
        std::string id = "toolu_scripted_" + std::to_string(++run.nextToolUse);
        ++run.turns;
        printLine(message(
            "assistant",
            json::array({{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}})));
        bool isError = false;
        json content = callTool(tool, input, isError);
        printLine(message("user", json::array({{{"type", "tool_result"},
                                                {"tool_use_id", id},
                                                {"content", content},
                                                {"is_error", isError}}})));
    } else if (step.contains("stderr")) {
        writeOrEndRun(2, repeated(step, "stderr"));
    } else if (step.contains("write")) {
        writeOrEndRun(1, repeated(step, "write"));
    } else if (step.contains("fail")) {
        json line = {{"type", "result"},
                     {"subtype", "error_during_execution"},
                     {"is_error", true},
                     {"session_id", run.sessionId},
                     {"num_turns", run.turns}};
        if (step["fail"].is_object()) {
            line.update(step["fail"]);
        } else {
            line["errors"] = json::array({step["fail"]});
        }
        printLine(line);
        endRun(step.value("status", 1));
    } else if (step.contains("exit")) {
        endRun(step["exit"].get<int>());
    } else if (step.contains("ignoreTerminate")) {
        ::signal(SIGTERM, SIG_IGN);
    } else if (step.contains("pause")) {
        pauseUntilSignalled();
    } else {
        breakScenario("unknown step " + step.dump());
    }
}

json recordedEnvironment() {
    json environment = json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        size_t equals = text.find('=');
        std::string name = text.substr(0, equals);
        if (equals != std::string::npos &&
            (name.rfind("ZELLORI_", 0) == 0 || name == "CLAUDE" || name == "PATH")) {
            environment[name] = text.substr(equals + 1);
        }
    }
    return environment;
}

}  // namespace

int main(int argc, char** argv) {
    // A tool server that dies must not take this process with it on the next write.
    ::signal(SIGPIPE, SIG_IGN);
    if (const char* path = std::getenv("ZELLORI_SCRIPTED_CLAUDE_RECORD")) {
        recordFile.open(path, std::ios::app);
        if (!recordFile) {
            breakScenario("cannot open the record file " + std::string(path));
        }
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    char* cwd = ::getcwd(nullptr, 0);
    record({{"started",
             {{"arguments", arguments},
              {"cwd", cwd != nullptr ? cwd : ""},
              {"pid", ::getpid()},
              {"environment", recordedEnvironment()}}}});
    std::free(cwd);

    zellori::scripted::ClaudeCommandLine options;
    json servers;
    std::string prompt;
    try {
        options = zellori::scripted::parseClaudeCommandLine(arguments);
        servers = mcpServersOf(options.mcpConfigs);
        prompt = options.prompt ? *options.prompt : readStandardInput();
        if (prompt.empty()) {
            throw zellori::scripted::CommandLineError(
                "Error: Input must be provided either through stdin or as a prompt argument "
                "when using --print");
        }
    } catch (const zellori::scripted::CommandLineError& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    record({{"prompt", prompt}});

    const char* scenarioPath = std::getenv("ZELLORI_SCRIPTED_CLAUDE_SCENARIO");
    if (scenarioPath == nullptr) {
        breakScenario("ZELLORI_SCRIPTED_CLAUDE_SCENARIO is not set");
    }
    json scenario;
    try {
        scenario = json::parse(zellori::readFile(scenarioPath));
        if (!scenario.is_object()) {
            breakScenario("the scenario is not a JSON object");
        }
    } catch (const std::exception& error) {
        breakScenario(std::string("cannot read the scenario: ") + error.what());
    }

    run.allowedTools = options.allowedTools;
    run.sessionId = scenario.value(
        "sessionId", options.sessionId.value_or(options.resume.value_or(zellori::randomUUID())));
    for (const auto& [name, server] : servers.items()) {
        connect(name, server);
    }
    printLine(initLine());
    try {
        for (const json& step : scenario.value("steps", json::array())) {
            runStep(step);
        }
    } catch (const json::exception& error) {
        breakScenario(std::string("malformed step: ") + error.what());
    }
    printLine({{"type", "result"},
               {"subtype", "success"},
               {"is_error", false},
               {"result", run.lastText},
               {"session_id", run.sessionId},
               {"num_turns", run.turns}});
    endRun(0);
}
