#include "zellori_fixture/utf8_validation.h"

#include <climits>
#include <cstdint>

#include <unicode/utf8.h>

namespace zellori::fixture {

bool isValidUTF8(std::string_view bytes) {
    // ICU indexes with int32_t; nothing the service checks comes near that size.
    if (bytes.size() > INT32_MAX) {
        return false;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace zellori::fixture
