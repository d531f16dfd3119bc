// What zellori-codex adds to one tool call: the same tools/call on zellori-mcp, once straight
// over its pipes and once relayed by the bridge for an app-server, median over many calls.
// Run without arguments it drives both; the bridge starts it again as "app-server", where it
// plays Codex, times each "item/tool/call" round trip and hands the times back in a file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace {

using nlohmann::json;
using zellori::testing::builtProgram;
using zellori::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// Calls made first on both paths and left out of the times, so that start-up costs do not weigh on
// the median.
const int warmUpCalls = 20;
// Shared by both paths, so that the difference between them is not a difference in the work asked
// for.
const json callArguments = {{"keys", ":o zellori://home/"}};

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Sorts its own copy; an even number of values gives the upper of the two in the middle. Needs at
// least one value, which main ensures by refusing counts below 1.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Reports on standard error, because in the app-server role standard output carries the protocol
// to the bridge.
[[noreturn]] void fail(const std::string& reason) {
    std::cerr << "bench_codex_overhead: " << reason << std::endl;
    std::exit(1);
}

// Straight to the tool server, with the markup in the tool as the bridge runs it.
std::vector<double> directCalls(int calls) {
    ChildProcess tools({builtProgram("zellori-mcp").string()},
                       {{{"ZELLORI_MARKUP_IN_TOOL", "1"}}, {}});
    int id = 0;
    // Sends one request as a line and blocks until its answer is there. `id` is captured by
    // reference and counts on: 1 for initialize, 2 for the first call.
    auto request = [&](const std::string& method, const json& params) {
        tools.write(
            json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}}.dump() +
            "\n");
        // Lines without an id are notifications and are passed over. The id is not compared, since
        // one request at a time is under way.
        for (;;) {
            std::optional<std::string> line = tools.readLine();
            if (!line) {
                fail("zellori-mcp stopped answering");
            }
            if (json::parse(*line).contains("id")) {
                return;
            }
        }
    };
    request("initialize", {{"protocolVersion", "2024-11-05"}});
    // Written directly and not through `request`: a notification has no id and gets no answer, so
    // `request` would wait for one in vain.
    tools.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n");
    std::vector<double> times;
    // With 1000 calls this makes 1020, and the times of i = 0 to 19 are dropped. Each time
    // includes building the request and parsing the answer, as on the bridged path.
    for (int i = 0; i < warmUpCalls + calls; ++i) {
        auto start = Clock::now();
        request("tools/call", {{"name", "zellori"}, {"arguments", callArguments}});
        if (i >= warmUpCalls) {
            times.push_back(microseconds(Clock::now() - start));
        }
    }
    return times;
}

// The app-server side of the bridge run: this process's standard input and output are the
// bridge's pipes.
int playAppServer() {
    // Both variables are set by bridgedCalls and reach this process through the bridge. They must
    // be there, as a missing one would hand a null pointer on.
    int calls = std::atoi(std::getenv("ZELLORI_BENCH_CALLS"));
    std::string timesFile = std::getenv("ZELLORI_BENCH_TIMES");
    // Flushed at once: a message left in the buffer would keep the bridge waiting for it while
    // this side waits for the bridge.
    auto send = [](const json& message) { std::cout << message.dump() << '\n' << std::flush; };
    auto receive = [] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            fail("the bridge closed the app-server's input");
        }
        return json::parse(line);
    };
    // The handshake up to the started turn: every request gets a plain answer.
    for (const char* expected :
         {"initialize", "initialized", "config/read", "thread/start", "turn/start"}) {
        // The order is fixed: another method than the expected one ends the run with the message
        // that came.
        json message = receive();
        if (message.value("method", "") != expected) {
            fail(std::string("expected ") + expected + ", received " + message.dump());
        }
        // A notification such as "initialized" carries no id and is left unanswered.
        if (message.contains("id")) {
            json result = json::object();
            // The bridge learns the thread's id from this answer; the calls below name the same
            // "bench".
            if (message["method"] == "thread/start") {
                result = {{"thread", {{"id", "bench"}}}};
            }
            send({{"id", message["id"]}, {"result", result}});
        }
    }
    std::vector<double> times;
    for (int i = 0; i < warmUpCalls + calls; ++i) {
        auto start = Clock::now();
        // One id per call, from 1000 up, by which the loop below knows the answer to this very
        // call.
        send({{"id", 1000 + i},
              {"method", "item/tool/call"},
              {"params",
               {{"threadId", "bench"}, {"tool", "zellori"}, {"arguments", callArguments}}}});
        for (;;) {
            json message = receive();
            // The bridge may put requests of its own before the answer. They are answered within
            // the measured span, so their cost counts as part of what the bridge adds.
            if (message.value("method", "") == "thread/inject_items") {
                send({{"id", message["id"]}, {"result", json::object()}});
                continue;
            }
            // A message without an id yields null here, which equals no number, and so ends in the
            // failure below.
            if (message.value("id", json()) == 1000 + i) {
                break;
            }
            fail("unexpected " + message.dump());
        }
        if (i >= warmUpCalls) {
            times.push_back(microseconds(Clock::now() - start));
        }
    }
    // Stored before the turn is reported as completed, so the file is whole by the time the bridge
    // can finish and bridgedCalls reads it.
    zellori::writeFileAtomically(timesFile, json(times).dump());
    send({{"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}});
    std::string rest;
    // Stays until the bridge closes the pipe, so that the bridge does not see its app-server end
    // before it is through itself.
    while (std::getline(std::cin, rest)) {
    }
    return 0;
}

// Starts the real bridge with this program in the place of Codex. The standard output of that
// inner process belongs to the protocol, so its times come back through a file in the temporary
// folder.
std::vector<double> bridgedCalls(int calls) {
    zellori::testing::TemporaryDirectory directory;
    std::filesystem::path codexHome = directory.path() / "codex-home";
    std::filesystem::create_directories(codexHome);
    std::filesystem::create_directories(directory.path() / "work");
    zellori::writeFileAtomically(codexHome / "models_cache.json", R"({"models":[{"slug":"m"}]})");
    std::filesystem::path times = directory.path() / "times.json";
    // /proc/self/exe gives the full path of the running program, so the bridge finds it whatever
    // folder it works in.
    ChildProcess bridge({builtProgram("zellori-codex").string(), "bench"},
                        {{{"CODEX", std::filesystem::read_symlink("/proc/self/exe").string()},
                          {"ZELLORI_MCP", builtProgram("zellori-mcp").string()},
                          {"ZELLORI_WORK_DIR", (directory.path() / "work").string()},
                          {"ZELLORI_RUNTIME_DIR", (directory.path() / "runtime").string()},
                          {"CODEX_HOME", codexHome.string()},
                          {"ZELLORI_PAGE_FILE", std::nullopt},
                          {"ZELLORI_CODEX_RESUME", std::nullopt},
                          {"ZELLORI_CODEX_REASONING_EFFORT", std::nullopt},
                          {"ZELLORI_CODEX_CONFIG_JSON", std::nullopt},
                          {"ZELLORI_BENCH_CALLS", std::to_string(calls)},
                          {"ZELLORI_BENCH_TIMES", times.string()}},
                         {}});
    bridge.closeInput();
    // The output is read to its end before the wait; a bridge blocked on a full pipe would not
    // exit.
    std::string output = bridge.readRemainingOutput(std::chrono::minutes(5));
    if (bridge.wait() != 0) {
        fail("the bridge failed: " + output + bridge.standardError());
    }
    return json::parse(zellori::readFile(times)).get<std::vector<double>>();
}

}  // namespace

int main(int argc, char** argv) {
    // Looked at first, since this word as a number of calls would read as 0 and end in the usage
    // message.
    if (argc > 1 && std::string(argv[1]) == "app-server") {
        return playAppServer();
    }
    int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (calls <= 0) {
        fail("usage: bench_codex_overhead [CALLS]");
    }
    // One path after the other, so the two do not compete for the processor.
    double direct = median(directCalls(calls));
    double bridged = median(bridgedCalls(calls));
    std::printf("tools/call \":o zellori://home/\", median of %d calls after %d warm-up calls\n",
                calls, warmUpCalls);
    std::printf("  zellori-mcp directly:        %8.1f us\n", direct);
    std::printf("  through zellori-codex:       %8.1f us\n", bridged);
    // With 100 us directly and 150 us through the bridge this prints 50 us and a ratio of 1.50.
    std::printf("  overhead of the bridge:      %8.1f us (ratio %.2f)\n", bridged - direct,
                bridged / direct);
    return 0;
}
