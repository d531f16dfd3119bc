// Ed25519 SSH public keys in their one canonical form, as both ends of remote access write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zellori {

// "ssh-ed25519 <Base64 of the 51-byte key blob>" for exactly such a text (white space between the
// two words aside); nothing for any other text, a comment after the key included.
std::optional<std::string> canonicalSSHPublicKey(std::string_view text);

}  // namespace zellori
