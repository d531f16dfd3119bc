// The JSON-RPC client against real children: shell scripts that print what a helper would.
#include "zellori_codex/rpc_process.h"

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "zellori_codex/bridge_error.h"
#include "zellori_codex/process_environment.h"

namespace zellori::codex {
namespace {

using nlohmann::json;
using zellori::testing::processIsGone;
using zellori::testing::TemporaryDirectory;

// Runs children that share one registry and work in a fresh temporary directory. The tests hold
// them in local variables, so they are destroyed before the registry and the directory.
class RPCProcessTest : public ::testing::Test {
protected:
    // A shell child running `script`; its standard input is left open until shutdown.
    std::unique_ptr<RPCProcess> shell(const std::string& script) {
        // The script runs in the temporary directory, which is why it can write request.json by a
        // relative name. PATH is the one variable passed, enough to find tools such as head and
        // sleep.
        return std::make_unique<RPCProcess>("/bin/sh", std::vector<std::string>{"-c", script},
                                            Environment{{"PATH", "/usr/bin:/bin"}},
                                            directory.path(), registry);
    }

    // Turns a failed read into its text so that cases can be compared as strings. A read that
    // succeeds gives "no failure", which matches none of the expected texts.
    std::string failureOf(RPCProcess& process) {
        try {
            process.read();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }

    TemporaryDirectory directory;
    ChildProcesses registry;
};

TEST_F(RPCProcessTest, RequestQueuesEverythingButItsResponse) {
    // The script waits for the request before it prints anything. Its decoys then test the
    // matching: a message with id 1 that also has a method is a request from the other side, id 2
    // belongs to no pending call, and the string "1" is not the number 1. The closing cat keeps
    // the child alive until its input closes.
    auto child = shell(R"(read line; printf '%s\n' "$line" > request.json;)"
                       R"(printf '{"method":"note","params":{"n":1}}\n\n\n';)"
                       R"(printf '{"id":1,"method":"item/tool/call","params":{}}\n';)"
                       R"(printf '{"id":2,"result":{}}\n{"id":"1","result":{}}\n';)"
                       R"(printf '{"id":1,"result":{"ok":true}}\n'; exec cat > /dev/null)");
    // The caller gets just the result member, not the whole response.
    EXPECT_EQ(child->request("thread/start", {{"cwd", "/w/x"}}), json({{"ok", true}}));
    // The request goes out as one compact line with sorted keys, an id starting at 1 and a closing
    // line feed.
    EXPECT_EQ(readFile(directory.path() / "request.json"),
              R"({"id":1,"jsonrpc":"2.0","method":"thread/start","params":{"cwd":"/w/x"}})"
              "\n");
    // The four decoys are queued in order of arrival. The blank lines after the note leave no
    // entry, and neither does the matched response.
    std::vector<json> inbox(child->inbox().begin(), child->inbox().end());
    EXPECT_EQ(inbox,
              (std::vector<json>{json::parse(R"({"method":"note","params":{"n":1}})"),
                                 json::parse(R"({"id":1,"method":"item/tool/call","params":{}})"),
                                 json::parse(R"({"id":2,"result":{}})"),
                                 json::parse(R"({"id":"1","result":{}})")}));
}

TEST_F(RPCProcessTest, ResponsesBecomeResultsOrFailures) {
    struct Case {
        std::string response;
        std::string outcome;
    };
    // A result that is missing or is no object becomes {}. An error wins even when a result is
    // present, as in the last case, and its text is prefixed with the method name.
    const Case cases[] = {
        {R"({"id":1,"result":[1]})", "{}"},
        {R"({"id":1})", "{}"},
        {R"({"id":1,"error":{"code":-1,"message":"no thread"}})", "thread/start: no thread"},
        {R"({"id":1,"error":{"code":-1}})", "thread/start: RPC request failed"},
        {R"({"id":1,"error":"plain words"})", "thread/start: plain words"},
        {R"({"id":1,"error":7,"result":{}})", "thread/start: 7"},
    };
    // A new child for each case restarts the ids at 1, which the canned responses rely on.
    for (const Case& c : cases) {
        auto child = shell("read line; printf '%s\\n' '" + c.response + "'; exec cat > /dev/null");
        std::string outcome;
        try {
            outcome = child->request("thread/start", json::object()).dump();
        } catch (const BridgeError& error) {
            // Results and failures land in the same string, so a single comparison covers both
            // kinds of case.
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.response;
    }
}

TEST_F(RPCProcessTest, ReadFailures) {
    struct Case {
        std::string script;
        std::string failure;
    };
    // The bound is 32 * 1024 * 1024 = 33,554,432 bytes, and head produces one more. Without a line
    // feed the child stays alive and silent, so the failure must come from counting an unfinished
    // line. The name "sh" in the messages is the last part of the program's path.
    const Case cases[] = {
        {"printf '[1]\\n'", "A helper returned a malformed JSON-RPC message."},
        {"printf '\"text\"\\n'", "A helper returned a malformed JSON-RPC message."},
        // An unterminated message, then the end of the output with the child still running.
        {"printf '{\"id\":1}'; exec >&-", "sh closed its connection."},
        {"exit 0", "sh closed its connection."},
        // One byte beyond the bound, with and without a line feed after it.
        {"head -c 33554433 /dev/zero | tr '\\0' x", "A helper response exceeded 32 MiB."},
        {"head -c 33554433 /dev/zero | tr '\\0' ' '; echo", "A helper response exceeded 32 MiB."},
    };
    for (const Case& c : cases) {
        auto child = shell(c.script + "; exec cat > /dev/null");
        EXPECT_EQ(failureOf(*child), c.failure) << c.script;
    }
    // A complete line that is not valid JSON gives the library's parse error, unlike valid JSON of
    // the wrong type above.
    auto child = shell("printf '{\\n'; exec cat > /dev/null");
    EXPECT_THROW(child->read(), nlohmann::json::parse_error);
}

TEST_F(RPCProcessTest, AMessageOfExactlyTheBoundIsRead) {
    // A JSON string of 33,554,432 bytes in all, quotes included.
    auto child = shell(
        "{ printf '\"'; head -c 33554430 /dev/zero | tr '\\0' x; printf '\"\\n'; "
        "printf '{\"id\":1}\\n'; } | cat; exec cat > /dev/null");
    // Malformed, not too long: the string was read whole and parsed, then refused because it is no
    // object. The 33,554,430 x characters plus two quotes make exactly 33,554,432 bytes.
    EXPECT_EQ(failureOf(*child), "A helper returned a malformed JSON-RPC message.");
}

TEST_F(RPCProcessTest, ShutdownEndsTheWholeGroupEvenWhenSIGTERMIsIgnored) {
    // The trap comes before the sleep is started because a child inherits ignored signals. Both
    // processes therefore survive SIGTERM, and shutdown has to use something stronger.
    auto child = shell(
        "trap '' TERM; sleep 300 & echo \"{\\\"grandchild\\\":$!}\"; "
        "while :; do sleep 1; done");
    // Reading the message first makes sure the grandchild is running, and yields its process id,
    // before shutdown begins.
    pid_t grandchild = child->read()["grandchild"].get<pid_t>();
    pid_t pid = child->pid();
    child->shutdown();
    EXPECT_TRUE(processIsGone(pid));
    EXPECT_TRUE(processIsGone(grandchild));
    EXPECT_FALSE(processGroupExists(pid) && !processIsGone(grandchild));
}

// Pairs a child that ignores SIGTERM with one that does not, so stopAll has to deal with both.
TEST_F(RPCProcessTest, StopAllEndsRunningChildrenAndRefusesNewOnes) {
    auto stubborn = shell("trap '' TERM; while :; do sleep 1; done");
    auto polite = shell("cat");
    registry.stopAll();
    // A child ended through the registry looks to its reader like one that closed its output by
    // itself.
    EXPECT_EQ(failureOf(*stubborn), "sh closed its connection.");
    EXPECT_EQ(failureOf(*polite), "sh closed its connection.");
    try {
        shell("cat");
        ADD_FAILURE() << "started a child after stopAll";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.description(), "Turn stopped.");
    }
}

TEST_F(RPCProcessTest, AProgramThatCannotStartFailsTheConstructor) {
    // Covers a missing program, then a valid program with a missing working directory. Both fail
    // at construction, so no caller is left holding a client without a child.
    EXPECT_THROW(RPCProcess(directory.path() / "missing", {}, {}, directory.path(), registry),
                 std::system_error);
    EXPECT_THROW(RPCProcess("/bin/sh", {}, {}, directory.path() / "missing", registry),
                 std::system_error);
}

// An object gives its message member if that is a string, and otherwise a fixed text. A string is
// used as it is, without quotes, and other values become compact JSON.
TEST(MessageTest, TextOfAnyErrorValue) {
    EXPECT_EQ(message({{"message", "boom"}, {"code", 1}}), "boom");
    EXPECT_EQ(message({{"message", 5}}), "RPC request failed");
    EXPECT_EQ(message(json::object()), "RPC request failed");
    EXPECT_EQ(message("a/b"), "a/b");
    EXPECT_EQ(message(12), "12");
    EXPECT_EQ(message({1, "a/b"}), "[1,\"a/b\"]");
}

}  // namespace
}  // namespace zellori::codex
