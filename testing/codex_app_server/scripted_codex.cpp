// A stand-in for the Codex app-server that the bridge's tests script: it plays a scenario of
// expected messages, answers and unprompted messages over newline-delimited JSON-RPC on its
// standard input and output, and records everything it receives so the tests can inspect it.
//
// Environment: ZELLORI_SCRIPTED_CODEX_SCENARIO names the scenario file, an object whose "steps"
// run in order; ZELLORI_SCRIPTED_CODEX_RECORD names the file that gets one JSON line per event
// ({"started": {"arguments", "cwd", "pid"}}, {"received": message}, {"grandchild": pid}).
//
// Steps (one action each):
//   {"receive": METHOD}                  the next message must be METHOD; with "result" or
//                                        "error" it is answered at once
//   {"respond": {...}}                   answers the last received request with these members
//   {"receiveResponse": ID}              the next message must be a response to ID
//   {"send": MESSAGE}                    writes MESSAGE as one line
//   {"write": TEXT, "count": N}          writes TEXT N times (default 1), nothing added
//   {"startGrandchild": true}            starts "sleep 300" in this process's group
//   {"ignoreTerminate": true}            ignores SIGTERM from now on
//   {"closeOutput": true}                closes standard output
//   {"pause": true}                      waits until a signal ends the process
// After the last step it records what arrives until its input ends, then exits with 0. A message
// that breaks the scenario ends it with status 3 and a line on standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <spawn.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "common/json_text.h"

extern char** environ;

namespace {

using nlohmann::json;

std::ofstream recordFile;

void record(const json& event) {
    recordFile << zellori::compactJSON(event, zellori::Slashes::plain) << '\n' << std::flush;
}

[[noreturn]] void breakScenario(const std::string& reason) {
    std::cerr << "scripted-codex: " << reason << std::endl;
    std::exit(3);
}

void writeOut(const std::string& bytes) {
    if (zellori::writeAll(1, bytes)) {
        breakScenario("cannot write to standard output");
    }
}

void sendMessage(const json& message) {
    writeOut(zellori::compactJSON(message, zellori::Slashes::plain) + "\n");
}

// The next message, recorded; nothing at the end of input.
std::optional<json> receive() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) {
            continue;
        }
        json message = json::parse(line, nullptr, false);
        if (message.is_discarded()) {
            breakScenario("received a line that is not JSON: " + line);
        }
        record({{"received", message}});
        return message;
    }
    return std::nullopt;
}

json expectMessage(const std::string& expectation) {
    std::optional<json> message = receive();
    if (!message) {
        breakScenario("input ended while waiting for " + expectation);
    }
    return *message;
}

void startGrandchild() {
    char sleepProgram[] = "sleep";
    char duration[] = "300";
    char* argv[] = {sleepProgram, duration, nullptr};
    pid_t child;
    int result = ::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ);
    if (result != 0) {
        breakScenario("cannot start a grandchild");
    }
    record({{"grandchild", child}});
}

void runStep(const json& step, json& lastId) {
    if (step.contains("receive")) {
        std::string method = step["receive"].get<std::string>();
        json message = expectMessage(method);
        if (message.value("method", json()) != method) {
            breakScenario("expected " + method + " but received " + message.dump());
        }
        lastId = message.value("id", json());
        for (const char* answer : {"result", "error"}) {
            if (step.contains(answer)) {
                sendMessage({{"id", lastId}, {answer, step[answer]}});
            }
        }
    } else if (step.contains("respond")) {
        json response = step["respond"];
        response["id"] = lastId;
        sendMessage(response);
    } else if (step.contains("receiveResponse")) {
        json id = step["receiveResponse"];
        json message = expectMessage("the response to " + id.dump());
        if (message.contains("method") || message.value("id", json()) != id) {
            breakScenario("expected the response to " + id.dump() + " but received " +
                          message.dump());
        }
    } else if (step.contains("send")) {
        sendMessage(step["send"]);
    } else if (step.contains("write")) {
        std::string text = step["write"].get<std::string>();
        std::string bytes;
        for (int64_t i = 0, count = step.value("count", 1); i < count; ++i) {
            bytes += text;
        }
        writeOut(bytes);
    } else if (step.contains("startGrandchild")) {
        startGrandchild();
    } else if (step.contains("ignoreTerminate")) {
        ::signal(SIGTERM, SIG_IGN);
    } else if (step.contains("closeOutput")) {
        ::close(1);
    } else if (step.contains("pause")) {
        for (;;) {
            ::pause();
        }
    } else {
        breakScenario("unknown step " + step.dump());
    }
}

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        breakScenario(std::string(name) + " is not set");
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    recordFile.open(environmentValue("ZELLORI_SCRIPTED_CODEX_RECORD"), std::ios::app);
    if (!recordFile) {
        breakScenario("cannot open the record file");
    }
    char* cwd = ::getcwd(nullptr, 0);
    record({{"started",
             {{"arguments", std::vector<std::string>(argv + 1, argv + argc)},
              {"cwd", cwd != nullptr ? cwd : ""},
              {"pid", ::getpid()}}}});
    std::free(cwd);

    json scenario =
        json::parse(zellori::readFile(environmentValue("ZELLORI_SCRIPTED_CODEX_SCENARIO")));
    json lastId;
    for (const json& step : scenario.at("steps")) {
        runStep(step, lastId);
    }
    while (receive()) {
    }
    return 0;
}
