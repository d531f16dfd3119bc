/*
 * Tests how one typed command line becomes the JSON call for the tool. parseCommandLine reads the
 * line against the open page, whose controls define the commands; a null page means that none is
 * open. testPage() supplies controls that between them cover options, defaults, enums, request ids
 * and a name clash with :o, while parsed() and failure() wrap the two outcomes. The related
 * functions quoted(), commandFields() and commandHelp() are tested on their own at the end.
 */
#include <gtest/gtest.h>

#include <regex>

#include "zellori_mcp/client_error.h"
#include "zellori_mcp/tool_command_line.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

Control makeControl(const std::string& name, const std::string& schema,
                    const std::string& description = "does things") {
    return Control{name, "query", description, "https://example.com/" + name, json::parse(schema)};
}

Page testPage() {
    Page page;
    page.uri = "https://example.com/notes";
    page.origin = "https://example.com";
    // The order matters: the positional-field test picks controls by index and the help test
    // expects this sequence. A control added here also needs its line in the expected help.
    page.controls = {
        makeControl("add_note",
                    R"({"type":"object","properties":{"text":{"type":"string"},
                        "tag":{"type":"string","enum":["a","b"]}},
                        "required":["text"],"additionalProperties":false})",
                    "Add a note"),
        makeControl("move",
                    R"({"type":"object","properties":{"from":{"type":"string"},
                        "to":{"type":"string"},"count":{"type":"integer"},"fast":{"type":"boolean"},
                        "ratio":{"type":"number"}},
                        "required":["from","to"],"additionalProperties":false})"),
        makeControl("page",
                    R"({"type":"object","properties":{"size":{"type":"integer","default":10},
                        "order":{"type":"string","enum":["up","down"]},"after":{"type":"string"}},
                        "required":["size"],"additionalProperties":false})"),
        makeControl("submit",
                    R"({"type":"object","properties":{"requestId":{"type":"string"},
                        "expectedVersion":{"type":"integer"},"body":{"type":"string"}},
                        "required":["requestId","expectedVersion","body"],
                        "additionalProperties":false})"),
        makeControl("optional_id",
                    R"({"type":"object","properties":{"requestId":{"type":"string",
                        "default":"fixed"}},"additionalProperties":false})"),
        makeControl("o", R"({"type":"object","additionalProperties":false})"),
    };
    return page;
}

json parsed(std::string_view line, bool fixed = false) {
    Page page = testPage();
    return parseCommandLine(line, &page, fixed);
}

std::string failure(std::string_view line, const Page* page) {
    try {
        parseCommandLine(line, page, false);
        return "";
    } catch (const ClientError& error) {
        return error.what();
    }
}

TEST(CommandLine, BuildsStructuredCalls) {
    // Positional fields take one word each and the last takes the rest of the line with its inner
    // spaces: a b c gives from a and to b c. Setting to as an option leaves from as the last, so
    // it takes f r. A last value loses its quotes only when the literal is all of it; in "quoted"
    // and more they stay. An option is split at its first =, so --from==x gives =x.
    const std::pair<std::string, std::string> cases[] = {
        {"  :o zellori://home/ \n", R"({"control":"go","full":false,"uri":"zellori://home/"})"},
        {":o! zellori://home/", R"({"control":"go","full":true,"uri":"zellori://home/"})"},
        {":o ssh/sessions/s1", R"({"control":"go","full":false,"uri":"ssh/sessions/s1"})"},
        {":add_note hello   big  world",
         R"({"control":"add_note","input":{"text":"hello   big  world"}})"},
        {":add_note --tag=a note", R"({"control":"add_note","input":{"tag":"a","text":"note"}})"},
        {":add_note --text=\"a b\" --tag=b",
         R"({"control":"add_note","input":{"tag":"b","text":"a b"}})"},
        {":add_note --text=\"\"", R"({"control":"add_note","input":{"text":""}})"},
        {":add_note \"quoted \\\" text\"",
         R"({"control":"add_note","input":{"text":"quoted \" text"}})"},
        {":add_note \"quoted\" and more",
         R"({"control":"add_note","input":{"text":"\"quoted\" and more"}})"},
        {":add_note line\none", R"({"control":"add_note","input":{"text":"line\none"}})"},
        {":move a b c", R"({"control":"move","input":{"from":"a","to":"b c"}})"},
        {":move \"x y\" z", R"({"control":"move","input":{"from":"x y","to":"z"}})"},
        {":move --to=\"t o\" f r", R"({"control":"move","input":{"from":"f r","to":"t o"}})"},
        {":move --count=+5 --fast=false --ratio=2.5e1 a b",
         R"({"control":"move","input":{"count":5,"fast":false,"from":"a","ratio":25.0,"to":"b"}})"},
        {":move --from==x y", R"({"control":"move","input":{"from":"=x","to":"y"}})"},
        {":page", R"({"control":"page","input":{"size":10}})"},
        {":page 3", R"({"control":"page","input":{"size":3}})"},
        {":optional_id", R"({"control":"optional_id","input":{"requestId":"fixed"}})"},
    };
    for (const auto& [line, expected] : cases) {
        // Both sides are compared as JSON values, so the key order in the expected strings does
        // not matter.
        EXPECT_EQ(parsed(line), json::parse(expected)) << line;
    }
}

TEST(CommandLine, FillsRequiredRequestIdsAndAddsTheURIInFixedMode) {
    // Two identical lines show that the id is new for each call and not derived from the text.
    json first = parsed(":submit some text");
    json second = parsed(":submit some text");
    std::string id = first["input"]["requestId"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
    EXPECT_NE(id, second["input"]["requestId"]);
    EXPECT_EQ(first["input"]["body"], "some text");
    // A missing expectedVersion is left out without an error, although the schema requires it.
    EXPECT_FALSE(first["input"].contains("expectedVersion"));  // never positional
    // In fixed mode a control call also carries the URI of the open page.
    EXPECT_EQ(parsed(":page", true)["uri"], "https://example.com/notes");
    EXPECT_FALSE(parsed(":o x", true).contains("input"));
}

TEST(CommandLine, ReportsErrorsWithHelpWhereItHelps) {
    Page page = testPage();
    std::string noPageHelp =
        "## Commands\n\n```\n:o <uri>  open a page (:o! sends the whole page)\n```";
    // Taken from commandHelp so that the cases check where help is appended, not its wording,
    // which HelpListsEveryControl fixes.
    std::string help = commandHelp(&page);
    // A missing colon and an unknown command or option bring the help; a missing URI or a bad
    // value gets a short message. A number must fill its value from the first character to the
    // last: " 5" and 1x fail, 5.0 is no integer despite its value, and the twenty-digit count does
    // not fit 64 bits. An unquoted --text= is an unknown option, whereas --text="" sets an empty
    // string.
    const std::tuple<std::string, const Page*, std::string> cases[] = {
        {"", nullptr, "Commands start with ':'.\n\n" + noPageHelp},
        {"o zellori://home/", &page, "Commands start with ':'.\n\n" + help},
        {":o", &page, ":o needs a URI, e.g. :o zellori://home/"},
        {":o!   ", nullptr, ":o needs a URI, e.g. :o zellori://home/"},
        {":add_note x", nullptr, "No page is open. Type :o zellori://home/"},
        {":delete x", &page, "Unknown command :delete.\n\n" + help},
        {":add_note --text= x", &page, "Unknown option --text= for :add_note.\n\n" + help},
        {":add_note --nope=1 x", &page, "Unknown option --nope=1 for :add_note.\n\n" + help},
        {":add_note -- x", &page, "Unknown option -- for :add_note.\n\n" + help},
        {":move --count=5.0 a b", &page, "5.0 is not an integer"},
        {":move --count=99999999999999999999 a b", &page, "99999999999999999999 is not an integer"},
        {":move --count=\" 5\" a b", &page, " 5 is not an integer"},
        {":move --fast=TRUE a b", &page, "TRUE is not true or false"},
        {":move --ratio=\" 1\" a b", &page, " 1 is not a number"},
        {":move --ratio=1x a b", &page, "1x is not a number"},
        {":page 3 4", &page, "3 4 is not an integer"},  // the only positional takes the rest
        {":optional_id x", &page, ":optional_id takes no more arguments: x"},
    };
    for (const auto& [line, context, message] : cases) {
        EXPECT_EQ(failure(line, context), message) << line;
    }
}

TEST(CommandLine, QuotedLiteralsSpanWholeCharacters) {
    auto literal = quoted("\"a\\\"b\" rest");
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->text, "a\"b");
    // length counts the source with both quotes and the backslash, six characters for a text of
    // three, so it tells where the rest of the line begins.
    EXPECT_EQ(literal->length, 6u);
    EXPECT_FALSE(quoted("\"unterminated"));
    EXPECT_FALSE(quoted("x\"a\""));
    EXPECT_FALSE(quoted("\"bad \\q escape\""));
    // A quote followed by a combining mark is one character, not a closing quote: the literal
    // runs on to the last quote, which is no JSON string.
    EXPECT_FALSE(quoted("\"a\"\xcc\x81 b\""));
}

TEST(CommandLine, PositionalFieldsFollowRequiredDefaultsAndEnums) {
    Page page = testPage();
    // With a required list only its fields are positional, so tag is left out, while a default
    // does not exclude size. requestId and expectedVersion are left out although submit requires
    // them, and so is the requestId of optional_id, which has no required list.
    EXPECT_EQ(commandFields(page.controls[0]), std::vector<std::string>{"text"});
    EXPECT_EQ(commandFields(page.controls[1]), (std::vector<std::string>{"from", "to"}));
    EXPECT_EQ(commandFields(page.controls[2]), std::vector<std::string>{"size"});
    EXPECT_EQ(commandFields(page.controls[3]), std::vector<std::string>{"body"});
    EXPECT_EQ(commandFields(page.controls[4]), std::vector<std::string>{});
    // Without a required list an enum makes the difference: a has one and stays an option, b has
    // none and becomes positional.
    Control noRequired =
        makeControl("c", R"({"type":"object","properties":{"a":{"type":"string","enum":["x"]},
        "b":{"type":"string"}},"additionalProperties":false})");
    EXPECT_EQ(commandFields(noRequired), std::vector<std::string>{"b"});
}

TEST(CommandLine, HelpListsEveryControl) {
    Page page = testPage();
    // Square brackets mark what may be omitted: size is required but has a default, so it is in
    // brackets too. requestId does not appear, since the parser can fill it in. Options are listed
    // alphabetically, after before order, because nlohmann/json keeps object keys sorted by
    // default and not as the schema wrote them.
    EXPECT_EQ(commandHelp(&page),
              "## Commands\n\n```\n"
              ":o <uri>  open a page (:o! sends the whole page)\n"
              ":add_note [--tag=a|b] <text>  Add a note\n"
              ":move [--count=...] [--fast=...] [--ratio=...] <from> <to>  does things\n"
              ":page [--after=...] [--order=up|down] [<size>]  does things\n"
              ":submit --expectedVersion=... <body>  does things\n"
              ":optional_id  does things\n"
              ":o  does things\n"
              "```");
}

}  // namespace
}  // namespace zellori::mcp
