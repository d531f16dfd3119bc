// zellori-host as the app meets it: the real program on a loopback port, running turns through
// client scripts written by the tests, answering with streamed records.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "zellori_host/host_server.h"
#include "zellori_host/tests/connection_burst.h"
#include "zellori_host/tests/running_host.h"

namespace zellori::host {
namespace {

using nlohmann::json;
using zellori::FileDescriptor;
using zellori::testing::ChildProcess;
using zellori::testing::readText;
using zellori::testing::writeExecutable;

// These lines are put between single quotes in the shell scripts below, so they must not contain a
// single quote themselves. The session id here is the one that the next turn of the chat resumes.
const std::string initLine = R"({"type":"system","subtype":"init","session_id":"conv-1"})";
const std::string textLine =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi/there"}]}})";
// A tool result is what makes the host send the current page in the middle of a turn.
const std::string toolResultLine =
    R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})";
// The client's script writes this text to the file named by ZELLORI_PAGE_FILE, and the host sends
// what it finds there as a "page" record.
const std::string page = R"({"controls":[],"markdown":"# A","uri":"http://127.0.0.1:9/a"})";

TEST(HostTurn, RelaysEveryClientLineThePageAfterToolCallsAndAtTheEndThenDone) {
    // The page is written before the tool result is printed, because the host sends the page after
    // that line; the other order would be a race.
    RunningHost host("echo '" + initLine + "'\necho 'not json'\nprintf '%s' '" + page +
                     "' > \"$ZELLORI_PAGE_FILE\"\necho '" + toolResultLine + "'\necho '" +
                     textLine + "'\n");
    Reply reply = host.turn(turnBody());
    ASSERT_EQ(reply.status, 200);
    // The first three provider records are the init line, the line that is not JSON and the tool
    // result. The tool result brings the first page, the text line is the fourth provider record,
    // and the end of the turn brings the page once more before "done".
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"provider", "provider", "provider", "page",
                                                       "provider", "page", "done"}));
    auto records = reply.records();
    EXPECT_EQ(records[0]["data"], json::parse(initLine));
    // A line that does not parse as JSON is passed on as a string rather than dropped.
    EXPECT_EQ(records[1]["data"], "not json");
    EXPECT_EQ(records[3]["data"], json::parse(page));
    EXPECT_EQ(records[4]["data"], json::parse(textLine));

    // The chat's conversation continues on the next turn.
    std::ofstream(host.root() / "client/bin/run-claude.sh")
        << "#!/bin/bash\necho "
           "\"{\\\"type\\\":\\\"assistant\\\",\\\"message\\\":{\\\"content\\\":[{\\\"type\\\":"
           "\\\"text\\\",\\\"text\\\":\\\"$2 $3\\\"}]}}\"\n";
    // The new script prints its second and third arguments as the assistant's text, which makes
    // the command line visible in the reply. Overwriting a file keeps its mode, so a script that
    // was executable stays so.
    Reply next = host.turn(turnBody());
    // "conv-1" comes from the init line of the first turn, so the host kept it between two
    // separate requests.
    EXPECT_EQ(next.records().front()["data"]["message"]["content"][0]["text"], "--resume conv-1");
}

TEST(HostTurn, AFailedTurnEndsWithAnErrorRecord) {
    // The script fails before it prints anything on its standard output, so the error is the
    // reply's only record.
    RunningHost host("echo boom >&2\nexit 3\n");
    Reply reply = host.turn(turnBody());
    // The failure is reported inside the stream, under status 200; requests refused before a turn
    // begins get an error status instead.
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"error"}));
    // The message joins the exit code with what the client wrote to its standard error.
    EXPECT_EQ(reply.records()[0]["message"], "Claude exited with code 3.\nboom\n");

    // The failed turn has already tied this thread to its engine, so asking for the other one is
    // refused, again with an error record.
    Reply otherKind = host.turn(turnBody(threadA, "codex"));
    EXPECT_EQ(
        otherKind.records().back(),
        json({{"type", "error"}, {"message", "A thread's model and identity cannot change."}}));
}

TEST(HostTurn, ABusyChatAnswers409WhileOtherChatsRun) {
    RunningHost host("sleep 1\necho '" + textLine + "'\n");
    // Both replies are filled by other threads, so they are read only after the joins below.
    Reply first, other;
    std::thread a([&] { first = host.turn(turnBody(threadA)); });
    // The first turn sleeps for a second, so after 300 ms it has started and is still running when
    // the second request for its chat arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread b([&] { other = host.turn(turnBody(threadB)); });
    Reply busy = host.turn(turnBody(threadA));
    a.join();
    b.join();
    EXPECT_EQ(busy.status, 409);
    // The refusal is a single JSON object with an "error" key, not a record of the stream with a
    // "type".
    EXPECT_EQ(json::parse(busy.lines.at(0)),
              json({{"error", "A turn of this chat is still running."}}));
    // The refused request must not disturb the turn that was running.
    EXPECT_EQ(first.types().back(), "done");
    EXPECT_EQ(other.types().back(), "done");
}

TEST(HostTurn, QuietTurnsSendHeartbeats) {
    // The client is silent for 800 ms, so two heartbeats need an interval clearly below 400 ms.
    RunningHost host("sleep 0.8\necho '" + textLine + "'\n");
    Reply reply = host.turn(turnBody());
    auto types = reply.types();
    // Only a lower bound, since a slow machine may stretch the silence and let more heartbeats
    // through.
    EXPECT_GE(std::count(types.begin(), types.end(), "heartbeat"), 2);
    EXPECT_EQ(types.back(), "done");
}

TEST(HostTurn, AClientThatHangsUpStopsItsTurn) {
    // The script stores its own process id, and `exec` then turns that same process into `sleep`,
    // so the stored id is that of the process the host must stop. The id is written before the
    // init line, so the file is there once the first record has arrived.
    RunningHost host("echo $$ > \"$ZELLORI_WORK_DIR/../pid\"\necho '" + initLine +
                     "'\nexec sleep 60\n");
    // The second argument makes the client hang up after one record, while the script still has a
    // minute to sleep.
    Reply reply = host.turn(turnBody(), 1);
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"provider"}));
    // ZELLORI_WORK_DIR lies directly inside the thread's session folder, so the script's "../pid"
    // ends up here.
    const auto pidFile = host.root() / "data/sessions" / threadA / "pid";
    const pid_t pid = std::stoi(readText(pidFile));
    bool gone = false;
    // Waits 5 seconds at most, 200 times 25 ms. The script sleeps for 60, so its own end cannot be
    // mistaken for a stop.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        gone = zellori::testing::processIsGone(pid);
    }
    EXPECT_TRUE(gone);
}

TEST(HostTurn, ATokenFileGivesTheToken) {
    // Declared before the host, so the folder is removed only after the host has gone.
    zellori::testing::TemporaryDirectory secrets;
    std::ofstream(secrets.path() / "token") << "s3cret\n";
    RunningHost host("echo '" + textLine + "'\n",
                     {"--token-file", (secrets.path() / "token").string()});
    // The newline that ends the file is not part of the token.
    EXPECT_EQ(host.token(), "s3cret");
    EXPECT_EQ(host.tokenFile(), secrets.path() / "token");
    // With a token file given, the host must not leave a token of its own in the runtime folder.
    EXPECT_TRUE(std::filesystem::is_empty(host.runtime()));
    EXPECT_EQ(host.turn(turnBody()).status, 200);
}

// Without a token file the host makes a token that only the user can read: in the user's runtime
// folder, or in a new private folder when there is none or it is not the user's alone.
TEST(HostTurn, MakesItsTokenForTheUserAloneAndRemovesItAtExit) {
    namespace fs = std::filesystem;
    zellori::testing::TemporaryDirectory temporary;
    const fs::path shared = temporary.path() / "shared";
    fs::create_directory(shared);
    // The mode is set explicitly because the umask also shapes what `create_directory` makes. With
    // 0755 other users may enter, so the host must not put its token there.
    fs::permissions(shared, fs::perms(0755));
    struct Case {
        const char* runtime;
        std::optional<std::string> variable;  // XDG_RUNTIME_DIR, unless in the runtime folder
        bool inRuntimeFolder;
    } cases[] = {
        {"the user's runtime folder", std::nullopt, true},
        {"no runtime folder", std::optional<std::string>(), false},
        {"a runtime folder others may enter", shared.string(), false},
    };
    for (const Case& c : cases) {
        // TMPDIR points into the test's own folder, so a private folder made by the host can be
        // found and checked there.
        std::map<std::string, std::optional<std::string>> environment{
            {"TMPDIR", temporary.path().string()}};
        // In the first row the variable is left as `RunningHost` sets it; the others override it,
        // an empty optional standing for no runtime folder.
        if (!c.inRuntimeFolder)
            environment["XDG_RUNTIME_DIR"] = c.variable;
        {
            RunningHost host("echo '" + textLine + "'\n", {}, environment);
            const fs::path folder = host.tokenFile().parent_path();
            // The port in the name keeps hosts that run side by side from sharing a token file.
            EXPECT_EQ(host.tokenFile().filename(),
                      "zellori-host-" + std::to_string(host.port()) + ".token")
                << c.runtime;
            if (c.inRuntimeFolder) {
                EXPECT_EQ(folder, host.runtime()) << c.runtime;
            } else {
                // The host makes a new folder below TMPDIR and puts the token inside it, so the
                // token's grandparent is the temporary folder.
                EXPECT_EQ(folder.parent_path(), temporary.path()) << c.runtime;
                EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << c.runtime;
            }
            // Mode 0600, checked in the runtime folder as well as in the private one.
            EXPECT_EQ(fs::status(host.tokenFile()).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write)
                << c.runtime;
            // 64 lowercase hexadecimal digits encode 32 bytes.
            EXPECT_TRUE(std::regex_match(host.token(), std::regex("[0-9a-f]{64}"))) << c.runtime;
            EXPECT_EQ(host.turn(turnBody()).types().back(), "done") << c.runtime;

            // The host is stopped here rather than by its destructor, so that its exit code and
            // what it leaves behind can be checked while `host` still knows the paths.
            ASSERT_EQ(::kill(host.process().pid(), SIGTERM), 0);
            EXPECT_EQ(host.process().wait(), 0) << c.runtime;
            EXPECT_FALSE(fs::exists(host.tokenFile())) << c.runtime;
            // A folder the host made goes with the token; the user's runtime folder was there
            // before and stays.
            EXPECT_EQ(fs::exists(folder), c.inRuntimeFolder) << c.runtime;
        }
        // Holds in each row, and in the last one it shows that the host left nothing in the folder
        // it had to turn down.
        EXPECT_TRUE(fs::is_empty(shared)) << c.runtime;
    }
}

// A web page in the user's browser may post a form or a text/plain body to the host, and with a
// name of its own rebound to 127.0.0.1 read the answer; a local user may post anything. Only the
// app, with the host's token, runs a turn.
TEST(HostTurn, RunsTurnsOnlyForTheOwnerOfItsToken) {
    // Each turn appends a line to a file in the session folder, so the file counts the turns that
    // really ran, whatever the host answered.
    RunningHost host("echo ran >> \"$ZELLORI_WORK_DIR/../ran\"\necho '" + textLine + "'\n");
    const std::string bearer = "Bearer " + host.token();
    const std::string own = "127.0.0.1:" + std::to_string(host.port());
    const std::string jsonType = "application/json";
    struct Case {
        const char* attack;
        httplib::Headers headers;
        // The row with a foreign Host, no token and a text/plain body expects 403, so the Host is
        // judged before the token (401) and the type (415). The rows that carry the right token
        // show that it does not make up for a foreign Host or Origin, or for a wrong type.
        int status;
    } cases[] = {
        {"no token", {{"Content-Type", jsonType}}, 401},
        {"a wrong token",
         {{"Authorization", "Bearer " + std::string(64, 'a')}, {"Content-Type", jsonType}},
         401},
        {"a page's own name", {{"Host", "evil.example"}, {"Content-Type", "text/plain"}}, 403},
        {"a page's name, with the token",
         {{"Host", "evil.example:" + std::to_string(host.port())},
          {"Authorization", bearer},
          {"Content-Type", jsonType}},
         403},
        {"another port",
         {{"Host", "127.0.0.1:1"}, {"Authorization", bearer}, {"Content-Type", jsonType}},
         403},
        {"a page's text/plain post",
         {{"Authorization", bearer}, {"Content-Type", "text/plain"}},
         415},
        {"a page's form",
         {{"Authorization", bearer}, {"Content-Type", "application/x-www-form-urlencoded"}},
         415},
        {"no type", {{"Authorization", bearer}}, 415},
        {"a page's origin",
         {{"Host", own},
          {"Origin", "http://evil.example"},
          {"Authorization", bearer},
          {"Content-Type", jsonType}},
         403},
        {"a page's origin on 127.0.0.1",
         {{"Origin", "http://127.0.0.1:8080"},
          {"Authorization", bearer},
          {"Content-Type", jsonType}},
         403},
    };
    const auto ran = host.root() / "data/sessions" / threadA / "ran";
    for (const Case& c : cases) {
        Reply reply = host.post("/chat/turn", c.headers, turnBody());
        EXPECT_EQ(reply.status, c.status) << c.attack;
        // A refusal is one line of JSON; the test stops here otherwise, because the next check
        // reads that line.
        ASSERT_EQ(reply.lines.size(), 1u) << c.attack;
        EXPECT_TRUE(json::parse(reply.lines[0]).contains("error")) << c.attack;
        // An empty text here means that the script has not written the file.
        EXPECT_EQ(readText(ran), "") << c.attack << ": a turn ran";
    }
    // A charset parameter after the media type does not count as another type.
    Reply owner =
        host.post("/chat/turn",
                  {{"Authorization", bearer}, {"Content-Type", "application/json; charset=utf-8"}},
                  turnBody());
    EXPECT_EQ(owner.types().back(), "done");
    // Exactly one line: only this last request ran a turn.
    EXPECT_EQ(readText(ran), "ran\n");
}

// The host's peak resident memory in KiB, from /proc.
long peakMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // `rfind` with position 0 matches only at the start of the line, so it tests for a prefix
        // without searching the rest.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    // No such line, as when the process has already gone; callers must check for it.
    return -1;
}

// The status line of the answer to a request whose head announces `length` bytes of body, while
// the body is sent until the host hangs up or all of it has gone.
std::string answerToALargeBody(int port, const std::string& head, std::size_t length) {
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address))
        return "no connection";
    // `head` has to end with a complete header line, since the length and the blank line that
    // closes the head are appended directly to it.
    const std::string request = head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the host into an error return; without it SIGPIPE
    // would end the whole test program.
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        ssize_t(request.size()))
        return "head not sent";
    // The body goes out on a thread of its own because `send` blocks once the host stops reading.
    // Sending it first and reading afterwards could wait forever for an answer that is already
    // there.
    std::thread body([&] {
        const std::string piece(1 << 20, 'x');
        // The same 1 MiB piece is sent again and again, so 200 MiB take about 200 sends without
        // being held in memory; `min` cuts the last piece to the announced length.
        for (std::size_t sent = 0; sent < length;) {
            ssize_t written = ::send(socket.get(), piece.data(),
                                     std::min(piece.size(), length - sent), MSG_NOSIGNAL);
            // The expected way out when the host refuses the body and hangs up.
            if (written <= 0)
                return;
            sent += std::size_t(written);
        }
    });
    std::string answer;
    char buffer[4096];
    // One `recv` may return only part of the line, so the pieces are collected until the first
    // line break.
    while (answer.find("\r\n") == std::string::npos) {
        pollfd readable{socket.get(), POLLIN, 0};
        // Gives up after a minute of silence, or on an error, so a host that never answers fails
        // the test instead of hanging it.
        if (::poll(&readable, 1, 60000) != 1)
            break;
        ssize_t received = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (received <= 0)
            break;
        answer.append(buffer, std::size_t(received));
    }
    ::shutdown(socket.get(), SHUT_RDWR);
    // The shutdown above wakes a `send` that is still blocked; without it this join might never
    // return. The socket must also stay open until the thread has finished with it.
    body.join();
    // Without a line break `find` returns npos, and the text received so far is returned whole.
    return answer.substr(0, answer.find("\r\n"));
}

// A body larger than its route takes is refused from its announced length: the host answers
// before the body has come and never holds it.
TEST(HostTurn, RefusesAnOversizedBodyBeforeReadingIt) {
    RunningHost host("echo '" + textLine + "'\n");
    // 200 MiB, or 209715200 bytes, far above the memory growth allowed below.
    const std::size_t length = 200u << 20;
    const std::string start = "Host: 127.0.0.1:" + std::to_string(host.port()) + "\r\n";
    // The second request carries no token and still expects 413 rather than 401, so the length is
    // judged before the token.
    const std::string routes[] = {
        "POST /chat/transcribe HTTP/1.1\r\n" + start + "Authorization: Bearer " + host.token() +
            "\r\nContent-Type: audio/mp4\r\n",
        "POST /chat/turn HTTP/1.1\r\n" + start + "Content-Type: application/json\r\n",
    };
    for (const std::string& head : routes) {
        // The peak never falls, so it is read anew for each route and only the growth counts.
        const long before = peakMemory(host.process().pid());
        EXPECT_EQ(answerToALargeBody(host.port(), head, length), "HTTP/1.1 413 Payload Too Large")
            << head;
        const long after = peakMemory(host.process().pid());
        ASSERT_GT(before, 0);
        // The peak is in KiB, so the limit is 32 MiB: room for ordinary work, but not for the 200
        // MiB body.
        EXPECT_LT(after - before, 32 * 1024) << "KiB more at the peak, for " << head;
    }
    EXPECT_EQ(host.turn(turnBody()).types().back(), "done");
}

// The connections a process holds open, and its other open files.
std::size_t openFiles(pid_t pid) {
    // Each entry of this folder is one open descriptor of the process, sockets included.
    const std::filesystem::directory_iterator files("/proc/" + std::to_string(pid) + "/fd");
    return std::size_t(std::distance(begin(files), end(files)));
}

// A burst of connections, more than the host has threads, that then send nothing: every
// handshake completes at once (none needs its SYN sent again, as those beyond a short listen
// queue did), the host holds one connection per thread and one more while it waits for a
// thread, and the rest wait outside it, in the listen queue, instead of each holding an open file
// in it.
TEST(HostTurn, TakesABurstOfConnectionsAndHoldsNoMoreThanItHasThreads) {
    constexpr std::size_t threads = HostServer::connectionThreads;
    // 64 connections more than there are threads, so some have to wait whatever the number of
    // threads is.
    constexpr std::size_t burst = threads + 64;
    RunningHost host("echo '" + textLine + "'\n");
    const pid_t pid = host.process().pid();
    // The descriptors open before the burst, the listening socket among them, are the base for
    // both limits below.
    const std::size_t before = openFiles(pid);
    {
        // The inner block ends the burst before the final turn, which needs a free thread to be
        // served.
        testing::ConnectionBurst idle = testing::connectAtOnce(host.port(), burst);
        EXPECT_EQ(idle.connected, burst);
        EXPECT_EQ(idle.resent, 0u) << "connections whose handshake had to be sent again";

        // The host accepts in its own time, so the test waits up to 10 seconds, 400 times 25 ms,
        // for one open file per thread.
        for (int i = 0; i < 400 && openFiles(pid) < before + threads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_GE(openFiles(pid), before + threads);
        // The one extra file is the connection already accepted while no thread is free. Accepting
        // the whole burst would add 64 files to those of the threads.
        EXPECT_LE(openFiles(pid), before + threads + 1);
    }
    // The threads must come free again once the idle clients have gone.
    EXPECT_EQ(host.turn(turnBody()).types().back(), "done");
}

TEST(HostTurn, BadRequestsAreRefusedWithAnError) {
    RunningHost host("echo '" + textLine + "'\n");
    struct Case {
        // A `json` built from a plain string is a JSON string, so the first row is valid JSON that
        // is not an object. The other rows are objects with one field missing or of the wrong
        // kind.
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
        // The fields are checked before the stream starts, so the refusal can still be an HTTP
        // status, unlike the failure of a turn that is already running.
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json::parse(reply.lines.at(0)), json({{"error", c.error}}));
    }
}

}  // namespace
}  // namespace zellori::host
