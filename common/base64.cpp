/*
 * Turns bytes into padded Base64 and back. Both directions share one alphabet string, from which
 * the decoding table is built at compile time, so they cannot disagree. The canonical check
 * decodes, encodes again and compares the texts, which catches what the decoder alone lets
 * through. Empty input gives an empty result both ways.
 */
#include "common/base64.h"

#include <array>

namespace zellori {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodingTable() {
    std::array<int, 256> table{};
    // Filled with -1 first, because 0 is the value of "A" and cannot mark a foreign character.
    for (int& entry : table) {
        entry = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = i;
    }
    return table;
}

constexpr std::array<int, 256> sextets = decodingTable();

}  // namespace

std::string encodeBase64(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16 |
                         static_cast<unsigned char>(bytes[i + 1]) << 8 |
                         static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[value >> 18 & 63];
        text += alphabet[value >> 12 & 63];
        text += alphabet[value >> 6 & 63];
        text += alphabet[value & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A single byte left, "M" (77), gives the sextets 19 and 16, so "TQ=="; two bytes left
        // give three characters and one "=".
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        text += alphabet[value >> 18 & 63];
        text += alphabet[value >> 12 & 63];
        text += rest == 2 ? alphabet[value >> 6 & 63] : '=';
        text += '=';
    }
    return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    unsigned value = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int sextet = sextets[static_cast<unsigned char>(text[i])];
        if (sextet < 0) {
            return std::nullopt;
        }
        // The mask keeps the newest 24 bits, and at most 12 are still pending. For "TQ==", 19 << 6
        // | 16 is 1232; shifting by 4 yields 77, "M", and the last 4 bits are dropped.
        value = (value << 6 | static_cast<unsigned>(sextet)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>(value >> bits & 0xff);
        }
    }
    // A group of four with two "=" carries one byte, with one "=" two; "A===" is never valid.
    if (padding > 0 && (text.size() - padding) % 4 < 2) {
        return std::nullopt;
    }
    return bytes;
}

bool isCanonicalBase64(std::string_view text) {
    std::optional<std::string> bytes = decodeBase64(text);
    // "TR==" also decodes to "M" but encodes back as "TQ==", so it fails here.
    return bytes && encodeBase64(*bytes) == text;
}

}  // namespace zellori
