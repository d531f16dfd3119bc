// Text helpers on UTF-8 strings that follow Unicode rather than bytes: user-perceived
// characters (extended grapheme clusters), white space, and case-insensitive search.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zellori {

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUTF8(std::string_view bytes);

// Byte offsets of every character boundary, from 0 to text.size() inclusive.
std::vector<size_t> characterBoundaries(std::string_view text);

// The number of user-perceived characters.
size_t characterCount(std::string_view text);

// The number of Unicode scalar values (code points), the unit limits on names are counted in;
// each malformed sequence counts as one, as the U+FFFD that replaces it.
size_t scalarCount(std::string_view text);

// True when the character (one grapheme cluster) is white space or a line break, judged by its
// first code point's Unicode White_Space property.
bool isWhiteSpaceCharacter(std::string_view character);

// Trims code points with the Unicode White_Space property (spaces, tabs and line breaks).
std::string_view trimWhiteSpaceAndNewlines(std::string_view text);

// Trims horizontal white space only: tab and the space separators (general category Zs).
std::string_view trimSpacesAndTabs(std::string_view text);

// Lowercase by Unicode's default (locale-independent) mapping.
std::string lowercased(std::string_view text);

// True when `needle` occurs in `haystack` once both are case-folded.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

}  // namespace zellori
