// End to end: the built zellori-mcp, driven over its standard input and output like a model
// client, browses the built zellori-fixture: the picture, a search, a note and a restart.
#include <gtest/gtest.h>

#include "testing/mcp_process.h"
#include "testing/temporary_directory.h"
#include "zellori_fixture/tests/running_fixture.h"

namespace zellori::fixture::testing {
namespace {

using nlohmann::json;
using zellori::testing::MCPProcess;
using zellori::testing::TemporaryDirectory;

std::vector<json> images(const json& result) {
    std::vector<json> found;
    for (const json& item : result["content"]) {
        if (item["type"] == "image") {
            found.push_back(item);
        }
    }
    return found;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(FixtureBrowsing, ToolServerBrowsesTheSiteAcrossARestart) {
    TemporaryDirectory directory;
    const std::vector<std::string> state = {"--state-file", directory.path() / "notes.json"};
    auto fixture = std::make_unique<RunningFixture>(state);
    const uint16_t port = fixture->port();
    const std::string origin = fixture->origin();
    const std::string picture = fixture->get("/").json()["images"][0]["data"];
    MCPProcess tool;
    auto keys = [&tool](const std::string& line) {
        json result = tool.keys(line);
        EXPECT_FALSE(result.value("isError", false)) << result.dump();
        return result;
    };

    // The home page arrives whole, with its picture once as an image item.
    json home = keys(":o " + origin + "/");
    std::string text = MCPProcess::text(home);
    EXPECT_TRUE(contains(text, "--- /dev/null\n+++ " + origin + "/\n")) << text;
    EXPECT_TRUE(contains(text, "\n+Notes so far: 0\n")) << text;
    EXPECT_TRUE(contains(text, "\n+![Image 1](attachment:image-1)\n")) << text;
    EXPECT_TRUE(contains(text, "\n+:search <q>  Search the fixture catalog\n")) << text;
    ASSERT_EQ(images(home).size(), 1u);
    EXPECT_EQ(images(home)[0],
              json({{"type", "image"}, {"mimeType", "image/png"}, {"data", picture}}));

    // A search with a space and a plus sign: both reach the site as typed.
    json search = keys(":search a b+c");
    text = MCPProcess::text(search);
    EXPECT_TRUE(contains(text, "+++ " + origin + "/search?q=")) << text;
    EXPECT_TRUE(contains(text, "\n+# Search results for \"a b+c\"\n")) << text;
    EXPECT_TRUE(contains(text, "(code QX-5)")) << text;
    EXPECT_TRUE(images(search).empty());

    // A note: the mutation redirects to the notes page, which comes as a diff against the empty
    // notes page seen before.
    EXPECT_TRUE(contains(MCPProcess::text(keys(":o " + origin + "/notes")), "\n+# Notes\n"));
    const std::string note =
        "Gr\xc3\xbc\xc3\x9f"
        "e / from the tool server";
    json added = keys(":add_note " + note);
    text = MCPProcess::text(added);
    EXPECT_TRUE(text.starts_with("Mutation add_note succeeded; opened redirect.\n\n")) << text;
    EXPECT_TRUE(contains(text, "--- " + origin + "/notes\n+++ " + origin +
                                   "/notes\n@@ -3,1 +3,1 @@\n-\n+- " + note + "\n"))
        << text;

    // The service restarts on the same port with the same state file; the whole notes page, asked
    // for afresh, still lists the note.
    fixture.reset();
    fixture = std::make_unique<RunningFixture>(state, port);
    json reopened = keys(":o! " + origin + "/notes");
    text = MCPProcess::text(reopened);
    EXPECT_TRUE(contains(text, "--- /dev/null\n+++ " + origin + "/notes\n")) << text;
    EXPECT_TRUE(contains(text, "\n+- " + note + "\n")) << text;

    tool.child().closeInput();
    EXPECT_EQ(tool.child().wait(), 0);
}

}  // namespace
}  // namespace zellori::fixture::testing
