// Feeds arbitrary command lines to the parser against a page with typed, defaulted and enumerated
// fields: a structured call or a ClientError, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zellori_mcp/client_error.h"
#include "zellori_mcp/tool_command_line.h"

namespace {

// Between them the two controls declare string, integer, number, boolean and null properties, an
// enum, a null default, and both required and optional members, so random lines can reach the
// handling of each kind.
zellori::mcp::Page fuzzPage() {
    using zellori::mcp::Control;
    zellori::mcp::Page page;
    page.uri = "http://127.0.0.1:8080/notes";
    page.origin = "http://127.0.0.1:8080";
    page.controls = {
        Control{"add", "mutation", "Add", "http://127.0.0.1:8080/notes",
                nlohmann::json::parse(R"({"type":"object","properties":{
                    "text":{"type":"string"},"tag":{"type":"string","enum":["a","b"]},
                    "requestId":{"type":"string"}},"required":["text","requestId"],
                    "additionalProperties":false})")},
        Control{"move", "query", "Move", "http://127.0.0.1:8080/move",
                nlohmann::json::parse(R"({"type":"object","properties":{
                    "from":{"type":"integer"},"to":{"type":"number"},"fast":{"type":"boolean"},
                    "note":{"type":"null","default":null}},"required":["from","to"],
                    "additionalProperties":false})")},
    };
    return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and shared by later ones, so the schemas are not parsed again on
    // every run.
    static const zellori::mcp::Page page = fuzzPage();
    std::string_view line(reinterpret_cast<const char*>(data), size);
    // Only ClientError counts as a proper refusal. Another exception type, such as a JSON library
    // error, leaves the function and is reported as a crash.
    try {
        // The input's length picks the last argument, so both settings are exercised without
        // spending a byte: 4 bytes pass true, 5 pass false.
        nlohmann::json call = zellori::mcp::parseCommandLine(line, &page, size % 2 == 0);
        // The object test must come first, since indexing most other kinds by key throws. A
        // missing "control" is inserted as null by the lookup and so fails the string test.
        if (!call.is_object() || !call["control"].is_string()) {
            std::abort();
        }
    } catch (const zellori::mcp::ClientError&) {
    }
    return 0;
}
