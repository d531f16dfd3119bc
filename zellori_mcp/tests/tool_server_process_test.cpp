// The built zellori-mcp over pipes: JSON-RPC framing, its command line and start-up.
#include <gtest/gtest.h>

#include <fstream>

#include "common/atomic_file.h"
#include "testing/mcp_process.h"
#include "testing/temporary_directory.h"
#include "zellori_mcp/tests/page_server.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;
using zellori::testing::MCPProcess;

// One process takes the whole table, so each row also checks that the server still works after the
// errors before it. Replies are compared as exact text, which fixes the ascending key order and
// the escaped slashes.
TEST(ToolServerProcess, AnswersEveryFramingCaseInOrder) {
    MCPProcess mcp;
    std::string ping = R"({"jsonrpc":"2.0","method":"ping","id":)";
    const std::pair<std::string, std::string> exchanges[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
         R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"protocolVersion":"2025-06-18","serverInfo":{"name":"ZelloriClient","version":"1.0.0"}}})"},
        {R"({"jsonrpc":"2.0","id":"a/b","method":"initialize","params":{"protocolVersion":"2999-01-01"}})",
         R"({"id":"a\/b","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"protocolVersion":"2999-01-01","serverInfo":{"name":"ZelloriClient","version":"1.0.0"}}})"},
        {ping + "null}", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {ping + "1.5}", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
        {ping + "true}",
         R"({"error":{"code":-32600,"message":"Invalid request id"},"id":null,"jsonrpc":"2.0"})"},
        {ping + "{\"x\":1}}",
         R"({"error":{"code":-32600,"message":"Invalid request id"},"id":null,"jsonrpc":"2.0"})"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","id":[1],"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":[1],"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2,"method":5})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":2,"jsonrpc":"2.0"})"},
        {"", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"jsonrpc\":",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"ping"})", ""},  // a notification gets no reply
        {ping + "7}", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
         R"({"error":{"code":-32601,"message":"Method not found: notifications\/initialized"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"other","arguments":{}}})",
         R"({"error":{"code":-32602,"message":"Unknown tool; only zellori is available"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"zellori","arguments":"x"}})",
         R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"Tool arguments must be an object","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"zellori","arguments":{"control":"go","input":{}}}})",
         R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"Unexpected tool argument","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"zellori","arguments":{"control":"search","input":{}}}})",
         R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"No page is open. Available controls: go","type":"text"}],"isError":true}})"},
        {std::string(70000, ' '),
         R"({"error":{"code":-32600,"message":"Request exceeds 64 KiB"},"id":null,"jsonrpc":"2.0"})"},
        // Exactly 65536 bytes is still a request.
        {ping + "9}" + std::string(65536 - ping.size() - 2, ' '),
         R"({"id":9,"jsonrpc":"2.0","result":{}})"},
    };
    // Each reply is read before the next request is written. The notification row reads nothing; a
    // stray answer to it would turn up as the reply to the ping with id 7 and fail there.
    for (const auto& [request, reply] : exchanges) {
        // The line feed ends the request and is not counted in the 65536 bytes of the last row,
        // which are the ping prefix, two bytes for 9} and the padding.
        mcp.child().write(request + "\n");
        if (!reply.empty()) {
            // The request is cut to 200 bytes so that a failure in the 70000-byte row stays
            // readable.
            EXPECT_EQ(mcp.child().readLine(), reply) << request.substr(0, 200);
        }
    }
    // The last request needs no line feed; the server answers it and ends with its input.
    mcp.child().write(ping + "10}");
    // Has to come before the read: with no line feed, the end of input is what completes the last
    // request.
    mcp.child().closeInput();
    EXPECT_EQ(mcp.child().readLine(), R"({"id":10,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(mcp.child().readLine(), std::nullopt);
    EXPECT_EQ(mcp.child().wait(), 0);
    // Protocol errors are reported as replies, so even the malformed rows leave this stream empty.
    EXPECT_EQ(mcp.child().standardError(), "");
}

// Each bad command line has to end the process with status 1 before any request is sent, with the
// message on standard error and nothing on standard output, which carries the protocol.
TEST(ToolServerProcess, RefusesABadCommandLine) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--start"}, "--start requires a URI\n"},
        {{"--fixed", "--page-file"}, "--page-file requires a path\n"},
        {{"--verbose"}, "Usage: zellori-mcp [--fixed] [--start URI] [--page-file PATH]\n"},
        {{"extra"}, "Usage: zellori-mcp [--fixed] [--start URI] [--page-file PATH]\n"},
    };
    for (const auto& [arguments, message] : cases) {
        MCPProcess mcp(arguments);
        EXPECT_EQ(mcp.child().wait(), 1);
        EXPECT_EQ(mcp.child().standardError(), message);
        EXPECT_EQ(mcp.child().readRemainingOutput(), "");
    }
}

// Two processes cover the two modes. The plain one must hold back the notification until the
// client has sent notifications/initialized; the fixed one must send none even after that, and
// checks the uri of a control call against the open page.
TEST(ToolServerProcess, AnnouncesPageChangesOnlyOnceInitializedAndNeverWhenFixed) {
    MCPProcess plain;
    plain.request("initialize");
    plain.keys(":o zellori://home/");
    EXPECT_TRUE(plain.notifications.empty());  // not initialized yet
    plain.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    plain.keys(":o zellori://home/?q=x");
    // Comparing the whole vector shows that the first page change is dropped and not announced
    // late.
    EXPECT_EQ(plain.notifications,
              std::vector<json>{
                  json::parse(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})")});

    MCPProcess fixed({"--fixed"});
    EXPECT_EQ(fixed.request("initialize")["result"]["capabilities"]["tools"], json::object());
    fixed.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    std::string opened = MCPProcess::text(fixed.keys(":o zellori://home/"));
    EXPECT_NE(opened.find("# Zellori services"), std::string::npos);
    // A structured call meant for another page: its uri differs from the open one, so it is
    // refused and the reply gives the current URI.
    json stale = fixed.request(
        "tools/call",
        {{"name", "zellori"},
         {"arguments",
          {{"control", "search"}, {"uri", "zellori://home/?q=a"}, {"input", {{"q", "b"}}}}}});
    EXPECT_EQ(MCPProcess::text(stale["result"]),
              "uri must equal the open page's URI: zellori://home/");
    // The command line needs no uri, because parseCommandLine adds that of the open page in fixed
    // mode.
    EXPECT_EQ(MCPProcess::text(fixed.keys(":search shell")).find("uri must"), std::string::npos);
    EXPECT_EQ(
        MCPProcess::text(fixed.request(
            "tools/call", {{"name", "zellori"}, {"arguments", {{"control", "go"}}}})["result"]),
        "uri must be a string");
    EXPECT_TRUE(fixed.notifications.empty());
}

// The page file goes through a whole cycle: written by one process, read by the next, then
// replaced by hand to try other contents at start-up.
TEST(ToolServerProcess, RestoresThePageFromThePageFile) {
    zellori::testing::TemporaryDirectory directory;
    std::string pageFile = (directory.path() / "page.json").string();
    testing::PageServer site;
    site.server.Get("/start", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"version":1,"markdown":"Start page","controls":[]})",
                             "application/vnd.zellori+json");
    });
    site.start();
    {
        MCPProcess first({"--page-file", pageFile});
        EXPECT_NE(MCPProcess::text(first.keys(":o " + site.url("/start"))).find("+Start page"),
                  std::string::npos);
        // Waiting for the exit makes sure the first process is done with the file before it is
        // read here and before a second process uses it.
        first.child().closeInput();
        EXPECT_EQ(first.child().wait(), 0);
    }
    json saved = json::parse(readFile(pageFile));
    EXPECT_EQ(saved["uri"], site.url("/start"));
    EXPECT_EQ(saved["content"], json::parse(R"([{"text":"Start page","type":"text"}])"));
    // Only the owner may read and write the file; the mask leaves out bits beyond the nine
    // permission bits.
    EXPECT_EQ(std::filesystem::status(pageFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    {
        // The restart opens the page again before it serves: a control call needs no ":o".
        MCPProcess second({"--page-file", pageFile});
        second.request("ping");
        // One request came from the first process and one from the restart; the ping itself loads
        // no page.
        EXPECT_EQ(site.requests().size(), 2u);
        // With a page open, an undeclared name is refused as an unknown command, so the absence of
        // this text shows that the page was restored.
        EXPECT_EQ(MCPProcess::text(second.keys(":missing")).find("No page is open"),
                  std::string::npos);
    }

    // Each message is the expected start of standard error, and an empty one stands for silence: a
    // null uri or an array is passed over, while broken JSON and a refused address are reported.
    const std::pair<std::string, std::string> restorations[] = {
        {R"({"uri":null})", ""},
        {"[1,2]", ""},
        {"{not json", "Page restoration failed: "},
        {R"({"uri":"http://example.com/"})",
         "Startup navigation failed: Use HTTPS (or explicit loopback HTTP): http://example.com\n"},
    };
    for (const auto& [contents, message] : restorations) {
        // The temporary stream closes at the end of the statement, so the contents are written out
        // before the process starts.
        std::ofstream(pageFile) << contents;
        MCPProcess mcp({"--page-file", pageFile});
        mcp.request("ping");  // start-up is over once the first request is answered
        EXPECT_TRUE(mcp.child().standardError().starts_with(message)) << contents;
        // Needed beside the prefix check, since any text starts with an empty message.
        EXPECT_EQ(message.empty(), mcp.child().standardError().empty()) << contents;
        // The input is still open here, so the file has to be reset by the first reply, not at
        // exit.
        EXPECT_EQ(readFile(pageFile), R"({"uri":null})");
    }

    // An explicit start wins over the page file.
    std::ofstream(pageFile) << R"({"uri":"zellori://home/"})";
    MCPProcess started({"--page-file", pageFile, "--start", site.url("/start")});
    started.request("ping");
    EXPECT_EQ(json::parse(readFile(pageFile))["uri"], site.url("/start"));
}

}  // namespace
}  // namespace zellori::mcp
