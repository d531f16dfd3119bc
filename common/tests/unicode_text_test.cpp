#include <gtest/gtest.h>

#include "common/unicode_text.h"

namespace zellori {
namespace {

TEST(UnicodeText, CountsUserPerceivedCharacters) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xcc\x81", 1},                         // e + combining acute
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},  // thumbs up + skin tone
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 1},  // flag: two regional indicators
        {"\r\n", 1},
        {"a\r\n\r\rb\n", 6},
        {"h\xc3\xa9llo w\xc3\xb6rld", 11},
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(characterCount(text), count) << text;
    }
    EXPECT_EQ(characterBoundaries("ae\xcc\x81z"), (std::vector<size_t>{0, 1, 4, 5}));
}

TEST(UnicodeText, CountsScalarValues) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"h\xc3\xa9llo", 5},
        {"e\xcc\x81", 2},                         // one character, two scalars
        {"\xf0\x9f\x91\x8d", 1},                  // one scalar, four bytes
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2},  // a flag is two regional indicators
        {"\r\n", 2},
        {"a\x80"
         "b",
         3},  // a stray continuation byte stands for one U+FFFD
        {"\xff\xfe", 2},
        {"x\xc3", 2},  // cut short
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(scalarCount(text), count) << text;
    }
}

TEST(UnicodeText, TrimsByUnicodeClasses) {
    EXPECT_EQ(trimWhiteSpaceAndNewlines(" \t\n\xe2\x80\x83x y\r\n "), "x y");
    EXPECT_EQ(trimSpacesAndTabs(" \t\xc2\xa0x\n \t"), "x\n");
    EXPECT_EQ(trimSpacesAndTabs("\n x"), "\n x");
    EXPECT_EQ(trimWhiteSpaceAndNewlines("   "), "");
    EXPECT_TRUE(isWhiteSpaceCharacter("\r\n"));
    EXPECT_TRUE(isWhiteSpaceCharacter("\xe3\x80\x80"));  // ideographic space
    EXPECT_FALSE(isWhiteSpaceCharacter("x"));
}

TEST(UnicodeText, ValidatesUTF8Strictly) {
    EXPECT_TRUE(isValidUTF8(""));
    EXPECT_TRUE(isValidUTF8("caf\xc3\xa9 \xf0\x9f\x91\x8d"));
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(isValidUTF8(bad)) << bad;  // stray, cut, overlong, surrogate, past U+10FFFF
    }
}

TEST(UnicodeText, LowercasesBeyondASCII) {
    EXPECT_EQ(lowercased("SSH-Prod_1"), "ssh-prod_1");
    EXPECT_EQ(lowercased("\xc3\x89"
                         "COLE"),
              "\xc3\xa9"
              "cole");
    EXPECT_EQ(lowercased("\xe2\x84\xaa"), "k");  // the Kelvin sign lowercases to an ASCII k
}

TEST(UnicodeText, ContainsIgnoringCaseFoldsBothSides) {
    EXPECT_TRUE(containsIgnoringCase("Secure SHELL access", "shell"));
    EXPECT_TRUE(containsIgnoringCase("STRASSE", "stra\xc3\x9f"));  // ß folds to ss
    EXPECT_TRUE(containsIgnoringCase("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
    EXPECT_TRUE(containsIgnoringCase("anything", ""));
    EXPECT_FALSE(containsIgnoringCase("notes", "search"));
}

}  // namespace
}  // namespace zellori
