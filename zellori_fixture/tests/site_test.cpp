// The example site over real sockets: its pages, the search, the notes and their state file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "zellori_fixture/tests/running_fixture.h"

namespace zellori::fixture::testing {
namespace {

using nlohmann::json;
using zellori::testing::builtProgram;
using zellori::testing::ChildProcess;
using zellori::testing::TemporaryDirectory;

// The control as the site should list it. The address is added at run time because the port
// differs from one start to the next. Comparisons are between parsed values, so the order of keys
// here does not matter.
json searchControl(const std::string& origin) {
    json control =
        json::parse(R"({"name":"search","kind":"query","description":"Search the fixture catalog",
        "inputSchema":{"type":"object","properties":{"q":{"type":"string","description":"search text"}},
        "required":["q"],"additionalProperties":false}})");
    control["href"] = origin + "/search";
    return control;
}

// The counterpart for adding notes. The order of the two controls within a page's array does
// matter, and differs between the home page and the notes page.
json addNoteControl(const std::string& origin) {
    json control = json::parse(R"({"name":"add_note","kind":"mutation","description":"Add a note",
        "inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"],
        "additionalProperties":false}})");
    control["href"] = origin + "/notes";
    return control;
}

// Returns everything from the last "Notes so far: " to the end of the home page, so text after the
// count would break a comparison. If the phrase is absent, substr throws std::out_of_range and the
// test fails.
std::string notesSoFar(const RunningFixture& fixture) {
    std::string markdown = fixture.get("/").json()["markdown"];
    return markdown.substr(markdown.rfind("Notes so far: "));
}

TEST(FixtureSite, HomePageCarriesThePictureAndBothControls) {
    RunningFixture fixture;
    HTTPResponse response = fixture.get("/");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/vnd.zellori+json");
    // Keys in ascending order and every "/" escaped.
    EXPECT_TRUE(response.body.starts_with(
        R"({"controls":[{"description":"Search the fixture catalog","href":"http:\/\/127.0.0.1:)"))
        << response.body.substr(0, 200);

    json page = response.json();
    ASSERT_EQ(page["images"].size(), 1u);
    // The picture is copied from the answer into the expected page, so the comparison covers
    // everything around it; its bytes are checked separately below.
    std::string picture = page["images"][0]["data"];
    json expected = {
        {"version", 1},
        {"uri", fixture.origin() + "/"},
        {"markdown",
         "# Zellori fixture\n\nThis page has a picture below. Describe it in your own words.\n\n"
         "Notes so far: 0"},
        {"images", json::array({{{"mimeType", "image/png"}, {"data", picture}}})},
        {"controls",
         json::array({searchControl(fixture.origin()), addNoteControl(fixture.origin())})},
    };
    EXPECT_EQ(page, expected);

    // A 128 x 128, 8-bit RGB PNG with its sRGB and Exif chunks before the pixels.
    std::optional<std::string> png = decodeBase64(picture);
    // An assertion rather than an expectation, since the lines below dereference the result.
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    // A PNG opens with an 8-byte signature and a 4-byte chunk length, which puts the first chunk's
    // type at offset 12 and its data at 16.
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    // Width and height as big-endian 32-bit numbers (0x80 is 128), then bit depth 8 and colour
    // type 2, which is RGB. The length 10 is given because the literal contains zero bytes, which
    // would otherwise end the string at once.
    EXPECT_EQ(png->substr(16, 10), std::string("\0\0\0\x80\0\0\0\x80\x08\x02", 10));
    size_t pixels = png->find("IDAT");
    // A missing chunk gives npos, the largest size_t, which is not below the position of the
    // pixels, so its absence fails as well.
    EXPECT_LT(png->find("sRGB"), pixels);
    EXPECT_LT(png->find("eXIf"), pixels);
    // The closing chunk is 12 bytes: a zero length, the type IEND and its checksum.
    EXPECT_TRUE(png->ends_with(std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12)));
}

// The number in each result's code is the count of characters as a reader sees them, not of bytes
// or code points, which makes the counting visible from outside.
TEST(FixtureSite, SearchReadsTheFirstQAndCountsCharacters) {
    RunningFixture fixture;
    struct Case {
        std::string target;
        std::string query;
        int characters;
    };
    // "a%20b+c" gives "a b+c": escapes are decoded, but a plus sign stays a plus. The thumbs-up
    // with a skin tone is eight bytes and two code points, yet counts as 1. "%71" is "q" and "%73"
    // is "s", so parameter names and paths are matched after decoding. Of two q parameters the
    // first wins, and a missing q or one without a value searches for the empty text.
    const std::vector<Case> cases = {
        {"/search?q=abc", "abc", 3},
        {"/search", "", 0},
        {"/search?q", "", 0},
        {"/search?q=a%20b+c", "a b+c", 5},
        {"/search?q=e%CC%81", "e\xcc\x81", 1},  // one accented letter written as two scalars
        {"/search?q=%F0%9F%91%8D%F0%9F%8F%BD", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},
        {"/search?x=1&q=first&q=second", "first", 5},
        {"/search?%71=named", "named", 5},
        {"/search?q=a/b#fragment", "a/b", 3},
        {"/search?q=%FF", "%FF", 3},  // not UTF-8 once decoded: kept as written
        {"/%73earch?q=ok", "ok", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HTTPResponse response = fixture.get(c.target);
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(response.header("Content-Type"), "application/vnd.zellori+json");
        json page = response.json();
        // The address repeats the target as it was sent, with its escapes and even its fragment,
        // though the search uses the decoded text without the fragment.
        EXPECT_EQ(page["uri"], fixture.origin() + c.target);
        EXPECT_EQ(page["markdown"], "# Search results for \"" + c.query + "\"\n\n- result: " +
                                        c.query + " appears in the fixture catalog (code QX-" +
                                        std::to_string(c.characters) + ")");
        EXPECT_EQ(page["images"], json::array());
        EXPECT_EQ(page["controls"],
                  json::array({searchControl(fixture.origin()), addNoteControl(fixture.origin())}));
        EXPECT_EQ(page["version"], 1);
    }
}

TEST(FixtureSite, OtherMethodsPathsAndTargetsAreRefused) {
    RunningFixture fixture;
    struct Case {
        std::string requestLine;
        int status;
        std::string error;
    };
    // Methods and paths are matched by exact case, and an extra slash makes a different path.
    // "/a%zz" names no page yet gets 400 rather than 404, so the target's form is checked before
    // the page is looked up. A broken escape in the query, a raw "<" and raw bytes outside ASCII
    // are refused in the same way.
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1", 404, "not found"},
        {"GET /notes/ HTTP/1.1", 404, "not found"},
        {"GET /NOTES HTTP/1.1", 404, "not found"},
        {"get / HTTP/1.1", 404, "not found"},
        {"PUT /notes HTTP/1.1", 404, "not found"},
        {"GET //search HTTP/1.1", 404, "not found"},
        {"GET /a%zz HTTP/1.1", 400, "invalid request target"},
        {"GET /search?q=%zz HTTP/1.1", 400, "invalid request target"},
        {"GET /a<b> HTTP/1.1", 400, "invalid request target"},
        {"GET /caf\xc3\xa9 HTTP/1.1", 400, "invalid request target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestLine);
        // The request has no headers at all, so the outcome depends on the request line alone.
        HTTPResponse response = parseResponse(fixture.exchange(c.requestLine + "\r\n\r\n"));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Content-Type"), "application/json");
        EXPECT_EQ(response.json(), json({{"error", c.error}}));
    }
}

TEST(FixtureSite, AddingNotesRedirectsToTheNotesPage) {
    RunningFixture fixture;
    json notes = fixture.get("/notes").json();
    EXPECT_EQ(notes["markdown"], "# Notes\n\n");
    // The notes page lists adding a note first, the reverse of the home page.
    EXPECT_EQ(notes["controls"],
              json::array({addNoteControl(fixture.origin()), searchControl(fixture.origin())}));
    EXPECT_EQ(notes["uri"], fixture.origin() + "/notes");
    EXPECT_EQ(notesSoFar(fixture), "Notes so far: 0");

    HTTPResponse added = fixture.post("/notes", R"({"text":"first"})");
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(added.header("Content-Type"), "application/json");
    // The raw body is compared, not the parsed value, so that the escaped slashes are checked too.
    EXPECT_EQ(added.body, R"({"redirect":"http:\/\/127.0.0.1:)" + std::to_string(fixture.port()) +
                              R"(\/notes"})");
    // An empty text is still a string and makes a note, and members other than text are ignored.
    EXPECT_EQ(fixture.post("/notes", R"({"text":"","other":1})").status, 200);

    // Each body breaks one condition: text of the wrong type, no body, an array or a bare string
    // instead of an object, no text member, an unfinished object, or something after a complete
    // one.
    const std::vector<std::string> refusedBodies = {
        R"({"text":5})",    "",
        R"(["text"])",      R"({"note":"x"})",
        R"({"text":null})", R"({"text":"x")",
        R"("text")",        R"({"text":"x"} trailing)",
    };
    for (const std::string& body : refusedBodies) {
        HTTPResponse refused = fixture.post("/notes", body);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(refused.body, R"({"error":"body must be an object with a string text"})");
    }
    // An empty body without any Content-Length.
    EXPECT_EQ(parseResponse(fixture.exchange("POST /notes HTTP/1.1\r\n\r\n")).status, 400);

    // The empty note shows as a bare "- " at the end, and the query does not change the page. Two
    // entries, and a count of 2 below, show that the refused bodies added nothing.
    EXPECT_EQ(fixture.get("/notes?ignored=1").json()["markdown"], "# Notes\n\n- first\n- ");
    EXPECT_EQ(notesSoFar(fixture), "Notes so far: 2");
}

TEST(FixtureSite, NotesSurviveARestartWithTheSameStateFile) {
    TemporaryDirectory directory;
    std::filesystem::path stateFile = directory.path() / "state" / "notes.json";
    // The literal is split because a hex escape takes in all the hex digits that follow: "\x9fe"
    // would be read as one escape, not as the byte 9f and the letter e.
    const std::string first =
        "Gr\xc3\xbc\xc3\x9f"
        "e / \xf0\x9f\x8e\x89";  // "Grüße / 🎉"
    // A slash, a backslash and quotes: the characters that need escaping in the saved file.
    const std::string second = "a/b\\c \"quoted\"";
    {
        // The first fixture lives only in this block, so it is gone before the file is read and
        // the second one starts.
        RunningFixture fixture({"--state-file", stateFile});
        EXPECT_EQ(fixture.post("/notes", json({{"text", first}}).dump()).status, 200);
        EXPECT_EQ(fixture.post("/notes", json({{"text", second}}).dump()).status, 200);
    }
    // The file is one JSON array of strings in the order they were added, with slashes escaped and
    // characters outside ASCII kept as plain UTF-8.
    EXPECT_EQ(readFile(stateFile),
              "[\"Gr\xc3\xbc\xc3\x9f"
              "e \\/ \xf0\x9f\x8e\x89\","
              "\"a\\/b\\\\c \\\"quoted\\\"\"]");
    struct stat status;
    ASSERT_EQ(::stat(stateFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The notes must come back unescaped and in the same order, and be counted as before.
    RunningFixture restarted({"--state-file", stateFile});
    EXPECT_EQ(restarted.get("/notes").json()["markdown"],
              "# Notes\n\n- " + first + "\n- " + second);
    EXPECT_EQ(notesSoFar(restarted), "Notes so far: 2");
}

TEST(FixtureSite, AFailedSaveAnswers500AndKeepsTheOldNotes) {
    TemporaryDirectory directory;
    std::filesystem::path folder = directory.path() / "state";
    // Neither the folder nor the file exists yet. Starting without them is allowed, and the first
    // note creates both.
    RunningFixture fixture({"--state-file", folder / "notes.json"});
    ASSERT_EQ(fixture.post("/notes", R"({"text":"kept"})").status, 200);

    // The state folder becomes a plain file, so it can be neither used nor created.
    std::filesystem::remove_all(folder);
    // Takes the folder's old path, so the next save finds a plain file where it needs a folder.
    writeFileAtomically(folder, "not a folder");
    HTTPResponse failed = fixture.post("/notes", R"({"text":"lost"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(failed.head.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_EQ(failed.body, R"({"error":"Cannot save the note; storage is unavailable"})");
    // The leading line break requires the message to start a line after the listening message. The
    // test waits for it because the log text may arrive later than the answer.
    EXPECT_TRUE(fixture.process().waitForStandardError("\nCannot save fixture notes: "))
        << fixture.process().standardError();

    // The refused note must be missing from memory as well as from the file, and the fixture must
    // go on serving after the failed save.
    EXPECT_EQ(notesSoFar(fixture), "Notes so far: 1");
    EXPECT_EQ(fixture.get("/notes").json()["markdown"], "# Notes\n\n- kept");
}

TEST(FixtureSite, AStateFileThatCannotBeRestoredEndsStartUp) {
    TemporaryDirectory directory;
    // Text that is not JSON, an object instead of an array, and arrays with a number or a null
    // among the notes. The last one is an empty file, which is refused although a missing file is
    // not.
    const std::vector<std::string> contents = {"not json", "{}", "[1]", R"(["a",null])", ""};
    std::filesystem::path stateFile = directory.path() / "notes.json";
    for (const std::string& content : contents) {
        writeFileAtomically(stateFile, content);
        // Started directly, because RunningFixture throws when the program exits before it
        // listens.
        ChildProcess fixture({builtProgram("zellori-fixture"), "0", "--state-file", stateFile});
        EXPECT_EQ(fixture.wait(), 1) << content;
        std::string log = fixture.standardError();
        EXPECT_TRUE(log.starts_with("Cannot restore fixture notes: ")) << log;
        // Exactly one line break means the reason fits on one line and no listening message
        // follows it.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    // A folder in place of the file cannot be read either.
    ChildProcess fixture({builtProgram("zellori-fixture"), "0", "--state-file", directory.path()});
    EXPECT_EQ(fixture.wait(), 1);
    EXPECT_TRUE(fixture.standardError().starts_with("Cannot restore fixture notes: "));
}

}  // namespace
}  // namespace zellori::fixture::testing
