// The built zellori-mcp browsing real loopback servers: pages, queries, mutations, refusals and
// credentials.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "testing/mcp_process.h"
#include "testing/temporary_directory.h"
#include "zellori_mcp/tests/page_server.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;
using testing::PageServer;
using zellori::testing::MCPProcess;

// Runs zellori-mcp as a child process, sends it command lines, and checks its replies against what
// loopback servers in the test process saw. Most tests add routes to a PageServer, start it, open
// a page with ":o" and run that page's controls by name. Evidence comes from the reply, the
// server's recorded requests, the collected notifications and, where a page file is configured,
// its contents. Server URLs contain the port chosen by start(), so they can be built only after
// it. State carries over between the steps of a test, so their order matters.
constexpr char mediaType[] = "application/vnd.zellori+json";
// Compared byte for byte with the image block in the reply, so the data has to pass through
// unchanged.
constexpr char png[] = "iVBORw0KGgoAAAANSUhEUg==";

void serve(httplib::Response& response, const json& page) {
    response.set_content(page.dump(), mediaType);
}

// An input schema with one mandatory string property and no others allowed. The inner braces
// around the lone name make a one-element array, as "required" needs.
json schema(const std::string& required) {
    return {{"type", "object"},
            {"properties", {{required, {{"type", "string"}}}}},
            {"required", {required}},
            {"additionalProperties", false}};
}

// A small notes site: a home page with a picture, a search and an add control.
class NotesSite {
public:
    // Routes are added before start(), as PageServer asks. The handlers keep `this`, so the object
    // must stay where it was built.
    NotesSite() {
        site.server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
            serve(response, homePage());
        });
        // Echoes the decoded `q`, which shows whether the client's encoding survives the round
        // trip. The result page has no controls, so a test must reopen the home page before it can
        // run another one.
        site.server.Get(
            "/search", [](const httplib::Request& request, httplib::Response& response) {
                serve(response, {{"version", 1},
                                 {"markdown", "Results for " + request.get_param_value("q")},
                                 {"controls", json::array()}});
            });
        // The redirect travels in a JSON body with status 200, not in a Location header. The note
        // is stored before the answer, so the GET that follows the redirect already lists it.
        site.server.Post(
            "/notes", [this](const httplib::Request& request, httplib::Response& response) {
                notes.push_back(json::parse(request.body)["text"]);
                response.set_content(json{{"redirect", site.url("/")}}.dump(), "application/json");
            });
        site.start();
    }

    // Built anew for each GET from the notes held so far, so the page after an added note differs
    // from the earlier one by a single list line.
    json homePage() const {
        std::string markdown = "# Notes\n";
        for (const std::string& note : notes) {
            markdown += "- " + note + "\n";
        }
        // The search href already has a query, so the client has to append its input with "&" and
        // keep `scope=all`.
        return {{"version", 1},
                {"markdown", markdown},
                {"images", {{{"mimeType", "image/png"}, {"data", png}}}},
                {"controls",
                 {{{"name", "search"},
                   {"kind", "query"},
                   {"description", "Search notes"},
                   {"href", site.url("/search?scope=all")},
                   {"inputSchema", schema("q")}},
                  {{"name", "add"},
                   {"kind", "mutation"},
                   {"description", "Add a note"},
                   {"href", site.url("/notes")},
                   {"inputSchema", schema("text")}}}}};
    }

    PageServer site;
    std::vector<std::string> notes;
};

TEST(NavigationProcess, BrowsesQueriesAndMutationsWithImagesAndDiffs) {
    NotesSite notes;
    MCPProcess mcp;
    mcp.initialize();
    json home = mcp.keys(":o " + notes.site.url("/"));
    // Three blocks: the diff up to the line that introduces the picture, the picture itself, and
    // the rest of the page. ASSERT stops the test here, because the checks below index into the
    // array.
    ASSERT_EQ(home["content"].size(), 3u);
    EXPECT_TRUE(home["content"][0]["text"].get<std::string>().ends_with(
        "+![Image 1](attachment:image-1)\n````"));
    EXPECT_EQ(home["content"][1],
              (json{{"type", "image"}, {"mimeType", "image/png"}, {"data", png}}));
    EXPECT_NE(MCPProcess::text(home).find("+:add <text>  Add a note"), std::string::npos);
    EXPECT_EQ(mcp.notifications.size(), 1u);

    std::string search = MCPProcess::text(mcp.keys(":search a+b & c"));
    // Everything after the control name fills the single field `q`, spaces included. "+" becomes
    // %2B, since a form decoder would read a bare one as a space, and "&" becomes %26, since it
    // would otherwise start a new item.
    EXPECT_EQ(notes.site.requests().back().target, "/search?scope=all&q=a%2Bb%20%26%20c");
    EXPECT_NE(search.find("+Results for a+b & c"), std::string::npos);

    // The mutation answered with a redirect: the page is dropped, then the redirect opened.
    mcp.notifications.clear();
    // The search results are now the open page and offer no `add`, so the home page is opened
    // again.
    mcp.keys(":o " + notes.site.url("/"));
    mcp.notifications.clear();
    json added = mcp.keys(":add caf\xc3\xa9 / slashes");
    // The last request is the GET of the redirect, so the POST is the one before it. `auto` copies
    // the record out of the temporary vector that requests() returns.
    auto post = notes.site.requests().at(notes.site.requests().size() - 2);
    EXPECT_EQ(post.method, "POST");
    // The body carries the accented letter as raw UTF-8 and the slash as "\/", which JSON reads as
    // a plain "/"; the stored note below confirms it. The space after \xa9 also ends the hex
    // escape, which would otherwise take in any hex digits that followed.
    EXPECT_EQ(post.body, "{\"text\":\"caf\xc3\xa9 \\/ slashes\"}");
    EXPECT_EQ(post.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(notes.notes, std::vector<std::string>{"caf\xc3\xa9 / slashes"});
    EXPECT_EQ(mcp.notifications.size(), 2u);
    std::string addedText = MCPProcess::text(added);
    // The old side of the diff names the home URL rather than /dev/null: the page is measured
    // against its earlier delivery.
    EXPECT_TRUE(addedText.starts_with("Mutation add succeeded; opened redirect.\n\n````diff\n--- " +
                                      notes.site.url("/") + "\n"))
        << addedText;
    EXPECT_NE(addedText.find("+- caf\xc3\xa9 / slashes"), std::string::npos);
    // The picture was just delivered with the previous page: it is not sent again.
    EXPECT_EQ(added["content"].size(), 1u);

    // Input validation happens before anything is sent, and keeps the page.
    size_t sent = notes.site.requests().size();
    // Sent as a structured call because a command line can't produce this input: for a string
    // property, ":add 5" would give the text "5", not a number.
    json invalid = mcp.request(
        "tools/call",
        {{"name", "zellori"}, {"arguments", {{"control", "add"}, {"input", {{"text", 5}}}}}});
    EXPECT_EQ(MCPProcess::text(invalid["result"]), "Input text must be string");
    EXPECT_EQ(notes.site.requests().size(), sent);
    // The first 20 characters end inside ":nope". Getting this message rather than "No page is
    // open." also shows that the refused input left the page open.
    EXPECT_EQ(MCPProcess::text(mcp.keys(":nope")).substr(0, 20), "Unknown command :nop");
}

TEST(NavigationProcess, RefusesPagesThatAreNotPlainOKAnswers) {
    PageServer site;
    for (int status : {201, 302, 304, 500}) {
        // `status` is captured by value because the handler outlives the loop iteration.
        site.server.Get("/" + std::to_string(status), [status](const httplib::Request&,
                                                               httplib::Response& response) {
            response.status = status;
            response.set_header("Location", "/elsewhere");
            // A 304 answer has no body in HTTP. The others send a valid page, so the status alone
            // can be the reason for refusal.
            if (status != 304) {
                response.set_content(R"({"version":1,"markdown":"","controls":[]})", mediaType);
            }
        });
    }
    site.server.Get("/announced", [](const httplib::Request&, httplib::Response& response) {
        // 12 MiB is 12 * 1048576 = 12582912 bytes, so this body is one byte over, and its
        // Content-Length says so in advance.
        response.set_content(std::string(12582913, ' '), mediaType);
    });
    site.server.Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
        // No length is announced here, so the client has to count what arrives. The provider
        // writes 1 MiB at each offset from 0 to 13 MiB, up to 14 MiB in all, which passes the
        // limit before it returns false.
        response.set_chunked_content_provider(
            mediaType, [](size_t offset, httplib::DataSink& sink) {
                static const std::string chunk(1 << 20, ' ');
                return offset <= 13u << 20 && sink.write(chunk.data(), chunk.size());
            });
    });
    site.server.Get("/notjson", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<html>", "text/html");
    });
    site.start();
    MCPProcess mcp;
    const std::pair<std::string, std::string> cases[] = {
        {"/201", "Page GET returned HTTP 201"},     {"/302", "Page GET returned HTTP 302"},
        {"/304", "Page GET returned HTTP 304"},     {"/500", "Page GET returned HTTP 500"},
        {"/announced", "HTTP body exceeds 12 MiB"}, {"/chunked", "HTTP body exceeds 12 MiB"},
    };
    for (const auto& [path, message] : cases) {
        json result = mcp.keys(":o " + site.url(path));
        EXPECT_EQ(MCPProcess::text(result), message);
        EXPECT_EQ(result["isError"], true);
    }
    // Only some message is required here; its wording is left open, as it may come from the JSON
    // parser.
    EXPECT_FALSE(MCPProcess::text(mcp.keys(":o " + site.url("/notjson"))).empty());
    // The 302 was not followed.
    for (const auto& request : site.requests()) {
        EXPECT_NE(request.target, "/elsewhere");
    }
}

TEST(NavigationProcess, AFailedWriteDropsThePageAndTheNextPageComesWhole) {
    zellori::testing::TemporaryDirectory directory;
    std::string pageFile = (directory.path() / "page.json").string();
    // A second server differs from the first only in its port, which is enough to make it another
    // origin.
    PageServer other;
    other.server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"version":1,"markdown":"elsewhere","controls":[]})", mediaType);
    });
    other.start();
    PageServer site;
    // GET and POST share one target, so each case below needs just a path: the GET shows the form
    // and the POST fails in its own way.
    auto page = [&site](const std::string& target) {
        return json{{"version", 1},
                    {"markdown", "form"},
                    {"controls",
                     {{{"name", "write"},
                       {"kind", "mutation"},
                       {"description", "Write"},
                       {"href", site.url(target)},
                       {"inputSchema", schema("text")}}}}};
    };
    site.server.Get("/see-other", [&](const httplib::Request&, httplib::Response& response) {
        serve(response, page("/see-other"));
    });
    site.server.Post("/see-other", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 303;
        response.set_header("Location", site.url("/see-other"));
    });
    site.server.Get("/leave", [&](const httplib::Request&, httplib::Response& response) {
        serve(response, page("/leave"));
    });
    site.server.Post("/leave", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(json{{"redirect", other.url("/")}}.dump(), "application/json");
    });
    site.server.Get("/no-redirect", [&](const httplib::Request&, httplib::Response& response) {
        serve(response, page("/no-redirect"));
    });
    site.server.Post("/no-redirect", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"ok":true})", "application/json");
    });
    site.start();

    MCPProcess mcp({"--page-file", pageFile});
    mcp.initialize();
    // In all three cases the POST has already reached the server when the failure shows, so the
    // message can't say whether the write took effect.
    const std::string prefix = "Write may or may not have happened; the page was invalidated. ";
    const std::pair<std::string, std::string> cases[] = {
        {"/see-other", "Mutation POST returned HTTP 303"},
        {"/leave", "URI must have the same origin as the open page"},
        {"/no-redirect", "Mutation response requires a redirect URI"},
    };
    // The cases share one process, so each also relies on the one before it having left no page
    // open and no delivery remembered.
    for (const auto& [path, cause] : cases) {
        mcp.keys(":o " + site.url(path));
        mcp.notifications.clear();
        json failed = mcp.keys(":write hello");
        EXPECT_EQ(MCPProcess::text(failed), prefix + cause);
        // One notification for the dropped page and none for an opened one; a successful mutation
        // gives two.
        EXPECT_EQ(mcp.notifications.size(), 1u);
        EXPECT_EQ(readFile(pageFile), R"({"uri":null})");
        EXPECT_EQ(MCPProcess::text(mcp.keys(":write again")).substr(0, 16), "No page is open.");
        // Delivery starts over: the same page comes whole, not as "No changes".
        EXPECT_TRUE(MCPProcess::text(mcp.keys(":o " + site.url(path)))
                        .starts_with("````diff\n--- /dev/null"));
    }
    EXPECT_EQ(other.requests().size(), 0u);  // the foreign redirect was never opened
}

TEST(NavigationProcess, SendsBearerTokensOnlyToTheirOrigin) {
    zellori::testing::TemporaryDirectory directory;
    PageServer first, second;
    for (PageServer* site : {&first, &second}) {
        site->server.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"version":1,"markdown":"hi","controls":[]})", mediaType);
        });
        site->start();
    }
    auto credentials = directory.path() / "auth.json";
    // Written after both servers have started, because the origin includes the port. The temporary
    // stream closes at the end of the statement, so the file is complete before the child process
    // starts.
    std::ofstream(credentials)
        << json{{"credentials", {{{"origin", first.origin()}, {"token", "s3cret-token"}}}}}.dump();
    auto pageFile = directory.path() / "page.json";
    MCPProcess mcp({"--page-file", pageFile.string()},
                   {.environment = {{"ZELLORI_HTTP_AUTH_FILE", credentials.string()}},
                    .workingDirectory = {}});
    mcp.keys(":o " + first.url("/"));
    mcp.keys(":o " + second.url("/"));
    EXPECT_EQ(first.requests().at(0).headers.find("Authorization")->second, "Bearer s3cret-token");
    EXPECT_EQ(second.requests().at(0).headers.count("Authorization"), 0u);

    // The closing brace is missing but the token is still in the text, so an error message that
    // quoted the file would reveal it.
    std::ofstream(credentials) << "{\"token\":\"s3cret-token\"";  // broken: every request fails
    EXPECT_TRUE(MCPProcess::text(mcp.keys(":o " + second.url("/"))).find("s3cret") ==
                std::string::npos);
    // Waiting for the child to exit makes its standard error complete before it is searched.
    mcp.child().closeInput();
    mcp.child().wait();
    EXPECT_EQ(mcp.child().standardError().find("s3cret"), std::string::npos);
    EXPECT_EQ(readFile(pageFile).find("s3cret"), std::string::npos);
}

TEST(NavigationProcess, GivesUpOnAServerThatNeverAnswers) {
    // A listening socket that is never accepted: the connection completes, no answer comes.
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then writes the chosen
    // port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    MCPProcess mcp;
    // Takes the full 15 seconds of real time, since the timeout is reached and not simulated.
    json result = mcp.keys(":o http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
    EXPECT_EQ(MCPProcess::text(result), "HTTP request timed out after 15 seconds");
    // The timeout ends only the call that met it: the same process still answers a ping.
    EXPECT_EQ(mcp.request("ping")["result"], json::object());  // still serving
}

}  // namespace
}  // namespace zellori::mcp
