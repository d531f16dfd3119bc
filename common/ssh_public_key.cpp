/*
 * Accepts an Ed25519 public key of exactly two words and rebuilds it with a single space between
 * them, dropping surrounding white space; a trailing comment makes it fail.
 */
#include "common/ssh_public_key.h"

#include <sstream>
#include <vector>

#include "common/base64.h"

namespace zellori {

std::optional<std::string> canonicalSSHPublicKey(std::string_view text) {
    static constexpr char keyType[] = "ssh-ed25519";
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word;)
        words.push_back(word);
    if (words.size() != 2 || words[0] != keyType || !isCanonicalBase64(words[1]))
        return std::nullopt;
    const std::optional<std::string> blob = decodeBase64(words[1]);
    // Length 11, the type name, length 32: 4 + 11 + 4 is 19 bytes, and the 32-byte key makes 51.
    // The explicit count keeps the zero bytes.
    static const std::string header = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    if (!blob || blob->size() != 51 || blob->compare(0, header.size(), header) != 0)
        return std::nullopt;
    return std::string(keyType) + ' ' + words[1];
}

}  // namespace zellori
