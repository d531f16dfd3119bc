// Model event lines of both families and page documents, as tables of lines and what they give.
#include <gtest/gtest.h>

#include <string>

#include "Zellori/core/engines/engine_output_parser.h"

namespace zellori {
namespace {

using EngineOutputParser::Output;

// Checks how model output lines become events and how page documents become pages, mostly through
// two tables of rows. A row holds an input and the values expected from it, and the defaults stand
// for nothing, so a row that stops after its line says that the line is ignored. One test body per
// table compares the full result, which makes unexpected output fail as surely as missing output.
// The plain tests at the end cover the size limit and the compact JSON text, the form in which the
// tables expect tool arguments and control schemas.
struct LineCase {
    // Becomes the end of the test's name, so within its table it must be unique and made of
    // letters, digits and underscores, or GoogleTest rejects the suite.
    const char* name;
    // Selects the format the line is read in. The same init line that gives a session id as claude
    // gives nothing as codex.
    EngineKind kind;
    std::string line;
    // Compared as a list, so the order counts: a text, a tool call and a text in one message must
    // come out in that order.
    QList<EngineEvent> events = {};
    std::optional<QString> sessionId = std::nullopt;
    // An empty string is not the same as no error. A failed result with an empty errors list is
    // expected to give "", while nullopt means that the line reported no failure.
    std::optional<QString> error = std::nullopt;
    // Expected where a tool's result has come back, as the open page may then be another one. A
    // tool call that has only started leaves it false.
    bool pageChanged = false;
};

class ParseLine : public ::testing::TestWithParam<LineCase> {};

// Uses EXPECT throughout, so a row that goes wrong in several fields reports them all in one run.
TEST_P(ParseLine, GivesEventsSessionErrorAndPageFlag) {
    const LineCase& c = GetParam();
    Output output = EngineOutputParser::parse(c.line, c.kind);
    EXPECT_EQ(output.events, c.events);
    EXPECT_EQ(output.sessionId, c.sessionId);
    EXPECT_EQ(output.error, c.error);
    EXPECT_EQ(output.pageChanged, c.pageChanged);
}

// Expected when a failure line carries no usable message of its own; the text depends on the
// engine kind, not on the line.
const QString claudeFailed = QStringLiteral("Claude could not complete this turn.");
const QString codexFailed = QStringLiteral("Codex could not complete this turn.");

// For a claude result, is_error must be the Boolean true; the string "true" does not count. An
// errors list made up of strings comes first, so ["a","b"] gives "a\nb"; ["a",1] falls back to
// result, and with neither the fixed text is used. One element that is not an object voids a
// message's whole content, even the valid text beside it. For codex, a nested error message goes
// before the top-level one, and an error item replaces both, so "y" on the line and "z" in the
// item give "z".
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    ::testing::Values(
        LineCase{"claude_init",
                 EngineKind::claude,
                 R"({"type":"system","subtype":"init","session_id":"s-1"})",
                 {},
                 "s-1"},
        LineCase{"claude_init_without_string_id", EngineKind::claude,
                 R"({"type":"system","subtype":"init","session_id":7})"},
        LineCase{"claude_system_other_subtype", EngineKind::claude,
                 R"({"type":"system","subtype":"hook","session_id":"s-1"})"},
        LineCase{"claude_texts_and_tool_use_in_order",
                 EngineKind::claude,
                 R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},)"
                 R"({"type":"tool_use","name":"mcp__zellori__zellori","input":{"b":1,"a":"x/y"}},)"
                 R"({"type":"text","text":"two"},{"type":"thinking","thinking":"hm"}]}})",
                 {AssistantText{"one"}, ToolCall{"mcp__zellori__zellori", R"({"a":"x\/y","b":1})"},
                  AssistantText{"two"}}},
        LineCase{"claude_tool_use_without_input",
                 EngineKind::claude,
                 R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"t"}]}})",
                 {ToolCall{"t", "null"}}},
        LineCase{"claude_content_as_string", EngineKind::claude,
                 R"({"type":"assistant","message":{"content":"hello"}})"},
        LineCase{"claude_content_with_non_object", EngineKind::claude,
                 R"({"type":"assistant","message":{"content":["x",{"type":"text","text":"a"}]}})"},
        LineCase{"claude_tool_result_changes_page",
                 EngineKind::claude,
                 R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})",
                 {},
                 std::nullopt,
                 std::nullopt,
                 true},
        LineCase{"claude_user_text_is_not_shown", EngineKind::claude,
                 R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})"},
        LineCase{"claude_result_errors_joined",
                 EngineKind::claude,
                 R"({"type":"result","is_error":true,"errors":["a","b"],"result":"r"})",
                 {},
                 std::nullopt,
                 "a\nb"},
        LineCase{"claude_result_empty_errors",
                 EngineKind::claude,
                 R"({"type":"result","is_error":true,"errors":[],"result":"r"})",
                 {},
                 std::nullopt,
                 ""},
        LineCase{"claude_result_mixed_errors_fall_back",
                 EngineKind::claude,
                 R"({"type":"result","is_error":true,"errors":["a",1],"result":"r"})",
                 {},
                 std::nullopt,
                 "r"},
        LineCase{"claude_result_default",
                 EngineKind::claude,
                 R"({"type":"result","is_error":true})",
                 {},
                 std::nullopt,
                 claudeFailed},
        LineCase{"claude_result_success", EngineKind::claude,
                 R"({"type":"result","is_error":false,"result":"done"})"},
        LineCase{"claude_result_error_as_string", EngineKind::claude,
                 R"({"type":"result","is_error":"true","result":"done"})"},
        LineCase{"codex_thread_started",
                 EngineKind::codex,
                 R"({"type":"thread.started","thread_id":"t-9"})",
                 {},
                 "t-9"},
        LineCase{"codex_agent_message",
                 EngineKind::codex,
                 R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})",
                 {AssistantText{"hi"}}},
        LineCase{"codex_agent_message_started_is_not_shown", EngineKind::codex,
                 R"({"type":"item.started","item":{"type":"agent_message","text":"hi"}})"},
        LineCase{"codex_tool_call_started",
                 EngineKind::codex,
                 R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"zellori",)"
                 R"("tool":"zellori","arguments":{"command":":o zellori://home/"}}})",
                 {ToolCall{"zellori/zellori", R"({"command":":o zellori:\/\/home\/"})"}}},
        LineCase{
            "codex_tool_call_completed",
            EngineKind::codex,
            R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"z","tool":"z"}})",
            {},
            std::nullopt,
            std::nullopt,
            true},
        LineCase{"codex_turn_failed_prefers_nested",
                 EngineKind::codex,
                 R"({"type":"turn.failed","error":{"message":"x"},"message":"y"})",
                 {},
                 std::nullopt,
                 "x"},
        LineCase{"codex_error_top_level_message",
                 EngineKind::codex,
                 R"({"type":"error","message":"y"})",
                 {},
                 std::nullopt,
                 "y"},
        LineCase{"codex_error_default",
                 EngineKind::codex,
                 R"({"type":"error"})",
                 {},
                 std::nullopt,
                 codexFailed},
        LineCase{"codex_error_item",
                 EngineKind::codex,
                 R"({"type":"item.completed","item":{"type":"error","message":"bad"}})",
                 {},
                 std::nullopt,
                 "bad"},
        LineCase{"codex_error_item_replaces_line_error",
                 EngineKind::codex,
                 R"({"type":"error","message":"y","item":{"type":"error","message":"z"}})",
                 {},
                 std::nullopt,
                 "z"},
        LineCase{"claude_line_read_as_codex", EngineKind::codex,
                 R"({"type":"system","subtype":"init","session_id":"s-1"})"},
        LineCase{"not_json", EngineKind::claude, "hello"},
        LineCase{"array", EngineKind::codex, R"([{"type":"error"}])"},
        LineCase{"no_type", EngineKind::claude, R"({"session_id":"s"})"},
        LineCase{"type_not_string", EngineKind::codex, R"({"type":1,"thread_id":"t"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A document and the page it must read as. A row without a page says that the document is refused
// as a whole.
struct PageCase {
    const char* name;
    std::string document;
    // Nothing here differs from a page with empty lists: a document with no controls key is
    // refused, while one with an empty controls array is a valid page.
    std::optional<Page> page = std::nullopt;
};

class ReadPage : public ::testing::TestWithParam<PageCase> {};

// The reader gives no reason for a refusal, so a row can only tell that it happened; the row's
// name says which defect it is about.
TEST_P(ReadPage, GivesThePageOrNothing) {
    EXPECT_EQ(EngineOutputParser::page(GetParam().document), GetParam().page);
}

// The schema is held as compact text with sorted keys. The full row's document writes "type"
// before "properties", so the two change places here, and its "description" has no counterpart in
// the control.
const Control search{"search", Control::Kind::query,
                     R"({"properties":{"q":{"type":"string"}},"type":"object"})"};

// Controls are read strictly and images leniently. A missing controls key, a link control or a
// schema that is not an object refuses the whole document, whereas unusable images still leave a
// page. In the full row three images go in and one stays: the GIF and the entry without data are
// dropped. A value that is not a string goes further: "size":3 in the second image also discards
// the valid first one, and the page ends up with no images.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReadPage,
    ::testing::Values(
        PageCase{"full",
                 R"({"uri":"http://127.0.0.1:1/","markdown":"# Hi","content":[],"controls":[)"
                 R"({"name":"search","kind":"query","description":"d",)"
                 R"("inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}}],)"
                 R"("images":[{"mimeType":"image/png","data":"AAAA"},)"
                 R"({"mimeType":"image/gif","data":"R0lG"},{"mimeType":"image/webp"}]})",
                 Page{"http://127.0.0.1:1/", "# Hi", {search}, {PageImage{"image/png", "AAAA"}}}},
        PageCase{"no_images", R"({"uri":"u","markdown":"m","controls":[]})", Page{"u", "m"}},
        PageCase{"images_with_non_string_value",
                 R"({"uri":"u","markdown":"m","controls":[],"images":[{"mimeType":"image/png",)"
                 R"("data":"AA"},{"mimeType":"image/png","data":"BB","size":3}]})",
                 Page{"u", "m"}},
        PageCase{"images_not_array", R"({"uri":"u","markdown":"m","controls":[],"images":{}})",
                 Page{"u", "m"}},
        PageCase{"no_controls", R"({"uri":"u","markdown":"m"})", std::nullopt},
        PageCase{
            "link_control",
            R"({"uri":"u","markdown":"m","controls":[{"name":"a","kind":"link","inputSchema":{}}]})",
            std::nullopt},
        PageCase{
            "schema_not_object",
            R"({"uri":"u","markdown":"m","controls":[{"name":"a","kind":"query","inputSchema":"{}"}]})",
            std::nullopt},
        PageCase{"no_page_open", R"({"uri":null})", std::nullopt},
        PageCase{"not_json", "{", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Tests both sides of the limit with the same content, so the size alone can explain the different
// results.
TEST(ReadPage, OversizedDocumentReadsAsNothingWhateverItHolds) {
    std::string document = R"({"uri":"u","markdown":"m","controls":[]})";
    // Trailing spaces are valid JSON white space, so they add bytes without changing the meaning.
    // Taking off the document's own length makes the total exactly 12,582,912 bytes, or 12 ×
    // 1,048,576.
    std::string padded = document + std::string(12'582'912 - document.size(), ' ');
    // The limit itself is still allowed; the single extra space on the next line is what goes over
    // it.
    EXPECT_TRUE(EngineOutputParser::page(padded).has_value());
    EXPECT_FALSE(EngineOutputParser::page(padded + " ").has_value());
}

// A fixed text form lets tool arguments and schemas be compared as strings, whatever key order or
// spacing the model used.
TEST(CompactJSON, SortsKeysEscapesSlashesAndAllowsFragments) {
    using nlohmann::json;
    // Keys are sorted at both depths, a before b and c before d, while the array keeps its order,
    // with 1 still ahead of the object.
    EXPECT_EQ(
        EngineOutputParser::compactJSON(json::parse(R"({"b":[1,{"d":"/","c":null}],"a":2.5})")),
        R"({"a":2.5,"b":[1,{"c":null,"d":"\/"}]})");
    // A bare string, number or null is accepted as well as an object or array. The tool call
    // without input in the table above relies on this for its "null".
    EXPECT_EQ(EngineOutputParser::compactJSON(json("a/b")), R"("a\/b")");
    EXPECT_EQ(EngineOutputParser::compactJSON(json(12)), "12");
    EXPECT_EQ(EngineOutputParser::compactJSON(json()), "null");
    // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, where the
    // JSON library's default way of writing would throw.
    EXPECT_EQ(EngineOutputParser::compactJSON(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace zellori
