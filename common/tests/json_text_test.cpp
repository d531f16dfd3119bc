/*
 * Checks compact JSON output: key order, slashes, number kinds, control characters and malformed
 * UTF-8.
 */
#include <gtest/gtest.h>

#include "common/json_text.h"

namespace zellori {
namespace {

TEST(CompactJSON, SortsKeysByteWiseAndEscapesSlashesOnlyWhenAsked) {
    // Byte order puts capitals first and é, which starts with 0xC3, last: A, a, b, é.
    nlohmann::json value = nlohmann::json::parse(
        R"({"b":1,"a":{"z":"x/y","B":[true,null,1.5]},"é":"ü","A":"</script>"})");
    EXPECT_EQ(compactJSON(value),
              R"({"A":"<\/script>","a":{"B":[true,null,1.5],"z":"x\/y"},"b":1,"é":"ü"})");
    EXPECT_EQ(compactJSON(value, Slashes::plain),
              R"({"A":"</script>","a":{"B":[true,null,1.5],"z":"x/y"},"b":1,"é":"ü"})");
}

TEST(CompactJSON, KeepsNumberKindsAndEscapesControlCharacters) {
    nlohmann::json value = {{"i", 5}, {"f", 5.0}, {"n", -3}, {"s", "a\"b\n\x01"}};
    EXPECT_EQ(compactJSON(value), R"({"f":5.0,"i":5,"n":-3,"s":"a\"b\n\u0001"})");
}

TEST(CompactJSON, ReplacesInvalidUTF8InsteadOfThrowing) {
    // 0xFF can't occur in UTF-8, and EF BF BD is U+FFFD, the replacement character.
    EXPECT_EQ(compactJSON(nlohmann::json("a\xff")), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace zellori
