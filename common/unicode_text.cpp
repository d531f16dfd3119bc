/*
 * Answers questions about UTF-8 text with ICU: validity, characters, code points, white space,
 * lowercase and caseless search. Trimming and scalar counting walk the bytes through one decoder
 * that replaces malformed input, so broken text still gives an answer. Lowercasing and searching
 * go through ICU's UTF-16 strings instead. Offsets handed out are byte offsets into the caller's
 * text.
 */
#include "common/unicode_text.h"

#include <climits>
#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace zellori {
namespace {

// Decodes the code point at `offset`; malformed bytes yield U+FFFD.
UChar32 codePointAt(std::string_view text, size_t offset, size_t& next) {
    // The offset must lie before the end, and the size must fit ICU's int32_t. As the offset is
    // passed by value, callers may give the same variable for both offset and next.
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(text.data()), i,
                    static_cast<int32_t>(text.size()), c);
    next = static_cast<size_t>(i);
    return c;
}

// The offset where the last code point of text[0, end) begins.
size_t previousCodePoint(std::string_view text, size_t end) {
    int32_t i = static_cast<int32_t>(end);
    // Steps back over continuation bytes to the lead byte, so the end must be above 0. For
    // "a\xc3\xa9" and end 3 the result is 1.
    U8_BACK_1(reinterpret_cast<const uint8_t*>(text.data()), 0, i);
    return static_cast<size_t>(i);
}

template <typename Predicate>
std::string_view trimCodePoints(std::string_view text, Predicate trimmed) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next;
        if (!trimmed(codePointAt(text, begin, next))) {
            break;
        }
        begin = next;
    }
    size_t end = text.size();
    // Stopping at begin and not at 0 makes a text of nothing but trimmed characters come out
    // empty.
    while (end > begin) {
        size_t start = previousCodePoint(text, end);
        size_t next;
        if (!trimmed(codePointAt(text, start, next))) {
            break;
        }
        end = start;
    }
    // The view points into the caller's text and is valid no longer than that.
    return text.substr(begin, end - begin);
}

icu::UnicodeString folded(std::string_view text) {
    icu::UnicodeString string = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Folding can change the length, as ß becomes ss, so positions in the result don't fit the
    // original text.
    string.foldCase();
    return string;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    // ICU indexes with int32_t.
    if (bytes.size() > INT32_MAX) {
        return false;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // Unlike the form used in codePointAt, this one gives a negative value for malformed
        // bytes.
        U8_NEXT(data, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::vector<size_t> characterBoundaries(std::string_view text) {
    // The list starts with 0 and gains the end of each character, so it is one longer than the
    // number of characters: "abc" gives 0, 1, 2, 3.
    std::vector<size_t> boundaries{0};
    if (text.empty()) {
        return boundaries;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // ICU calls do nothing once the status holds a failure, so a single check covers both creating
    // the iterator and opening the text.
    if (U_FAILURE(status)) {
        utext_close(utext);
        // Without ICU's rules every code point stands alone.
        for (size_t offset = 0; offset < text.size();) {
            codePointAt(text, offset, offset);
            boundaries.push_back(offset);
        }
        return boundaries;
    }
    iterator->setText(utext, status);
    // The first call to next moves past offset 0, which is already in the list. Over UTF-8 the
    // iterator reports byte offsets.
    for (int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE;
         boundary = iterator->next()) {
        boundaries.push_back(static_cast<size_t>(boundary));
    }
    utext_close(utext);
    return boundaries;
}

size_t characterCount(std::string_view text) {
    // In ASCII every byte is a character of its own, except that CR LF is one.
    size_t count = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            // Any byte outside ASCII drops the count so far and hands the whole text to ICU.
            return characterBoundaries(text).size() - 1;
        }
        // "a\r\n\r\rb\n" has 7 bytes and one such pair, which makes 6.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            --count;
        }
    }
    return count;
}

size_t scalarCount(std::string_view text) {
    size_t count = 0;
    for (size_t offset = 0; offset < text.size(); ++count) {
        codePointAt(text, offset, offset);
    }
    return count;
}

bool isWhiteSpaceCharacter(std::string_view character) {
    if (character.empty()) {
        return false;
    }
    size_t next;
    // Only the first code point decides, so CR LF is judged by its CR.
    return u_isUWhiteSpace(codePointAt(character, 0, next));
}

std::string_view trimWhiteSpaceAndNewlines(std::string_view text) {
    return trimCodePoints(text, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    // The space separator class holds the no-break space but no line breaks, so those stay.
    return trimCodePoints(
        text, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString string = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    string.toLower(icu::Locale::getRoot());
    std::string result;
    string.toUTF8String(result);
    return result;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    // An empty needle counts as found without a search. Folding both sides lets "STRASSE" contain
    // "straß", as both then begin with "strass".
    return needle.empty() || folded(haystack).indexOf(folded(needle)) >= 0;
}

}  // namespace zellori
