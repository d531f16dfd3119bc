// Ed25519 signatures through OpenSSL, with raw keys: a 32-byte private key (the seed), its 32-byte
// public key and 64-byte signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zellori {

struct Ed25519KeyPair {
    std::string privateKey;
    std::string publicKey;
};

// A fresh key pair from the system's secure random source; nothing when that fails.
std::optional<Ed25519KeyPair> generateEd25519KeyPair();

// The public key of `privateKey`; nothing when it is not a private key.
std::optional<std::string> ed25519PublicKey(std::string_view privateKey);

// The signature of `privateKey` over `message`; nothing when it is not a private key.
std::optional<std::string> signEd25519(std::string_view privateKey, std::string_view message);

// True only when `signature` is `publicKey`'s over exactly `message`.
bool verifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace zellori
