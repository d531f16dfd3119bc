/*
 * Checks Base64 encoding, strict decoding and the canonical test against tables of fixed texts.
 */
#include <gtest/gtest.h>

#include "common/base64.h"

namespace zellori {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encodeBase64(bytes), text);
        EXPECT_EQ(decodeBase64(text), bytes) << text;
        EXPECT_TRUE(isCanonicalBase64(text)) << text;
    }
}

TEST(Base64, RefusesEverythingOutsideTheStrictForm) {
    for (const char* text :
         {"Zg", "Zg=", "Zm9v\n", "Zm 9", "Zm9v====", "A===", "Z=g=", "Zm-v", "Zm_v", "=Zm9"}) {
        EXPECT_FALSE(decodeBase64(text)) << text;
    }
}

TEST(Base64, NonCanonicalTrailingBitsDecodeButAreNotCanonical) {
    // The h stands for 100001: its top two bits complete the byte 0x66, and the low four, 0001,
    // are left over. The canonical Zg== has zeros there.
    EXPECT_EQ(decodeBase64("Zh=="), "f");
    EXPECT_FALSE(isCanonicalBase64("Zh=="));
}

}  // namespace
}  // namespace zellori
