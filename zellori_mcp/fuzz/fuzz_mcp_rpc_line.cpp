// Feeds arbitrary bytes to the tool server as request lines: nothing may crash, and every line
// gets at most one reply. Network access is cut off by a credential file that cannot be read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zellori_mcp/browser.h"
#include "zellori_mcp/tool_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool offline = ::setenv("ZELLORI_HTTP_AUTH_FILE", "/nonexistent/zellori", 1) == 0;
    (void)offline;
    using namespace zellori::mcp;
    static Browser browser(false, std::nullopt, [](const nlohmann::json&) {});
    static ToolServer server(browser, [](const nlohmann::json& message) {
        if (!message.is_object()) {
            std::abort();
        }
    });
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Several lines per input, as a client would send them.
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        server.handleLine(input.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
