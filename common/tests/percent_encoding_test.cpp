/*
 * Checks percent decoding on a table of texts, malformed sequences included.
 */
#include <gtest/gtest.h>

#include "common/percent_encoding.h"

namespace zellori {
namespace {

TEST(PercentDecode, DecodesSequencesAndLeavesEverythingElse) {
    // In %%41 the first percent sign has no two digits after it and stays, while the second starts
    // a sequence.
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"}, {"a+b", "a+b"}, {"%2B%2b", "++"},   {"%C3%A9", "\xc3\xa9"},
        {"100%", "100%"}, {"%4", "%4"},   {"%zz%41", "%zzA"}, {"%FF", "\xff"},
        {"%%41", "%A"},   {"", ""},
    };
    for (const auto& [text, decoded] : cases) {
        EXPECT_EQ(percentDecode(text), decoded) << text;
    }
}

}  // namespace
}  // namespace zellori
