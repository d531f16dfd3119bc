// zellori-host as the app meets it: the real program on a loopback port, running turns through
// client scripts written by the tests, answering with streamed records.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"

namespace zellori::host {
namespace {

using nlohmann::json;
using zellori::testing::ChildProcess;
using zellori::testing::readText;
using zellori::testing::writeExecutable;

const std::string threadA = "6b1f0e2a-93c4-4d7e-8a55-0123456789ab";
const std::string threadB = "0d9c5c1e-7a41-4f0b-b7e2-9a8b7c6d5e4f";

struct Reply {
    int status = 0;
    std::vector<std::string> lines;  // every line of the body, blank ones included
    std::vector<json> records() const {
        std::vector<json> result;
        for (const auto& line : lines) {
            if (!line.empty())
                result.push_back(json::parse(line));
        }
        return result;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> result;
        for (const json& record : records())
            result.push_back(record["type"]);
        return result;
    }
};

class RunningHost {
public:
    // `script` is the body of the Claude client script; the host runs with `arguments` added.
    explicit RunningHost(const std::string& script, std::vector<std::string> arguments = {}) {
        writeExecutable(root() / "tools/claude", "#!/bin/sh\n");
        writeExecutable(root() / "client/bin/run-claude.sh", "#!/bin/bash\n" + script);
        std::vector<std::string> command{zellori::testing::builtProgram("zellori-host").string(),
                                         "--port-file",
                                         (root() / "port").string(),
                                         "--client-dir",
                                         (root() / "client").string(),
                                         "--data-dir",
                                         (root() / "data").string(),
                                         "--heartbeat-ms",
                                         "200"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        zellori::testing::ChildOptions options;
        options.environment["CLAUDE"] = (root() / "tools/claude").string();
        options.environment["ZELLORI_DEMO"] = std::nullopt;
        host_.emplace(command, options);
        for (int i = 0; i < 200 && readText(root() / "port").empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        port_ = std::stoi(readText(root() / "port"));
    }

    std::filesystem::path root() const { return directory_.path(); }

    // Posts a turn; `stopAfter` records makes the client hang up after that many.
    Reply turn(const json& body, const httplib::Headers& headers = {},
               std::size_t stopAfter = SIZE_MAX) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30, 0);
        Reply reply;
        std::string pending;
        httplib::Request request;
        request.method = "POST";
        request.path = "/chat/turn";
        request.headers = headers;
        request.body = body.is_string() ? body.get<std::string>() : body.dump();
        request.set_header("Content-Type", "application/json");
        std::size_t records = 0;
        request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                       std::uint64_t) {
            pending.append(data, size);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                reply.lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                if (!reply.lines.back().empty() && ++records >= stopAfter)
                    return false;
            }
            return true;
        };
        httplib::Response response;
        httplib::Error error;
        client.send(request, response, error);
        reply.status = response.status;
        if (!pending.empty())
            reply.lines.push_back(pending);
        if (reply.status != 200 && !response.body.empty())
            reply.lines = {response.body};
        return reply;
    }

private:
    zellori::testing::TemporaryDirectory directory_;
    std::optional<ChildProcess> host_;
    int port_ = 0;
};

json turnBody(const std::string& thread = threadA, const std::string& engine = "claude") {
    return {{"engine", engine}, {"threadId", thread}, {"text", "hello"}};
}

const std::string initLine = R"({"type":"system","subtype":"init","session_id":"conv-1"})";
const std::string textLine =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi/there"}]}})";
const std::string toolResultLine =
    R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})";
const std::string page = R"({"controls":[],"markdown":"# A","uri":"http://127.0.0.1:9/a"})";

TEST(HostTurn, RelaysEveryClientLineThePageAfterToolCallsAndAtTheEndThenDone) {
    RunningHost host("echo '" + initLine + "'\necho 'not json'\nprintf '%s' '" + page +
                     "' > \"$ZELLORI_PAGE_FILE\"\necho '" + toolResultLine + "'\necho '" +
                     textLine + "'\n");
    Reply reply = host.turn(turnBody());
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"provider", "provider", "provider", "page",
                                                       "provider", "page", "done"}));
    auto records = reply.records();
    EXPECT_EQ(records[0]["data"], json::parse(initLine));
    EXPECT_EQ(records[1]["data"], "not json");
    EXPECT_EQ(records[3]["data"], json::parse(page));
    EXPECT_EQ(records[4]["data"], json::parse(textLine));

    // The chat's conversation continues on the next turn.
    std::ofstream(host.root() / "client/bin/run-claude.sh")
        << "#!/bin/bash\necho "
           "\"{\\\"type\\\":\\\"assistant\\\",\\\"message\\\":{\\\"content\\\":[{\\\"type\\\":"
           "\\\"text\\\",\\\"text\\\":\\\"$2 $3\\\"}]}}\"\n";
    Reply next = host.turn(turnBody());
    EXPECT_EQ(next.records().front()["data"]["message"]["content"][0]["text"], "--resume conv-1");
}

TEST(HostTurn, AFailedTurnEndsWithAnErrorRecord) {
    RunningHost host("echo boom >&2\nexit 3\n");
    Reply reply = host.turn(turnBody());
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"error"}));
    EXPECT_EQ(reply.records()[0]["message"], "Claude exited with code 3.\nboom\n");

    Reply otherKind = host.turn(turnBody(threadA, "codex"));
    EXPECT_EQ(
        otherKind.records().back(),
        json({{"type", "error"}, {"message", "A thread's model and identity cannot change."}}));
}

TEST(HostTurn, ABusyChatAnswers409WhileOtherChatsRun) {
    RunningHost host("sleep 1\necho '" + textLine + "'\n");
    Reply first, other;
    std::thread a([&] { first = host.turn(turnBody(threadA)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread b([&] { other = host.turn(turnBody(threadB)); });
    Reply busy = host.turn(turnBody(threadA));
    a.join();
    b.join();
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(json::parse(busy.lines.at(0)),
              json({{"error", "A turn of this chat is still running."}}));
    EXPECT_EQ(first.types().back(), "done");
    EXPECT_EQ(other.types().back(), "done");
}

TEST(HostTurn, QuietTurnsSendHeartbeats) {
    RunningHost host("sleep 0.8\necho '" + textLine + "'\n");
    Reply reply = host.turn(turnBody());
    auto types = reply.types();
    EXPECT_GE(std::count(types.begin(), types.end(), "heartbeat"), 2);
    EXPECT_EQ(types.back(), "done");
}

TEST(HostTurn, AClientThatHangsUpStopsItsTurn) {
    RunningHost host("echo $$ > \"$ZELLORI_WORK_DIR/../pid\"\necho '" + initLine +
                     "'\nexec sleep 60\n");
    Reply reply = host.turn(turnBody(), {}, 1);
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"provider"}));
    const auto pidFile = host.root() / "data/sessions" / threadA / "pid";
    const pid_t pid = std::stoi(readText(pidFile));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        gone = zellori::testing::processIsGone(pid);
    }
    EXPECT_TRUE(gone);
}

TEST(HostTurn, ABearerTokenWhenConfigured) {
    zellori::testing::TemporaryDirectory secrets;
    std::ofstream(secrets.path() / "token") << "s3cret\n";
    RunningHost host("echo '" + textLine + "'\n",
                     {"--token-file", (secrets.path() / "token").string()});
    struct Case {
        httplib::Headers headers;
        int status;
    } cases[] = {
        {{}, 401},
        {{{"Authorization", "Bearer wrong!"}}, 401},
        {{{"Authorization", "Bearer s3cret"}}, 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host.turn(turnBody(), c.headers).status, c.status);
}

TEST(HostTurn, BadRequestsAreRefusedWithAnError) {
    RunningHost host("echo '" + textLine + "'\n");
    struct Case {
        json body;
        const char* error;
    } cases[] = {
        {"not json", "The turn request must be a JSON object."},
        {{{"threadId", threadA}, {"text", "x"}},
         "The turn request needs \"engine\": \"claude\" or \"codex\"."},
        {{{"engine", "gpt"}, {"threadId", threadA}, {"text", "x"}},
         "The turn request needs \"engine\": \"claude\" or \"codex\"."},
        {{{"engine", "claude"}, {"threadId", "x"}, {"text", "x"}},
         "The turn request needs \"threadId\", a UUID."},
        {{{"engine", "claude"}, {"threadId", threadA}},
         "The turn request needs \"text\", a string."},
        {{{"engine", "codex"}, {"threadId", threadA}, {"text", "x"}, {"reasoningEffort", 1}},
         "\"reasoningEffort\" must be a string."},
    };
    for (const Case& c : cases) {
        Reply reply = host.turn(c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json::parse(reply.lines.at(0)), json({{"error", c.error}}));
    }
}

}  // namespace
}  // namespace zellori::host
