// Feeds arbitrary bytes to the page document reader: a page or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "zellori_mcp/page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        zellori::mcp::parsePage(std::string_view(reinterpret_cast<const char*>(data), size),
                                "http://127.0.0.1:8080/page", "http://127.0.0.1:8080");
    } catch (const std::exception&) {
    }
    return 0;
}
