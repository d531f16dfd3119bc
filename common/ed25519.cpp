/*
 * Generates Ed25519 keys, derives public keys, signs and verifies, with keys passed as raw byte
 * strings and no state kept between calls. Raw keys become an EVP_PKEY, and signing and verifying
 * add a digest context; smart pointers free both on every return path. Input key and signature
 * lengths are checked before OpenSSL reads its fixed sizes, and OpenSSL failures come back as
 * nothing or false.
 */
#include "common/ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace zellori {
namespace {

constexpr std::size_t keySize = 32;
constexpr std::size_t signatureSize = 64;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

const unsigned char* bytes(std::string_view data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

// OpenSSL writes through this pointer, so the string must already have its full size.
unsigned char* bytes(std::string& data) {
    return reinterpret_cast<unsigned char*>(data.data());
}

Key privateKeyOf(std::string_view privateKey) {
    // OpenSSL is told to read 32 bytes whatever the view holds, so a shorter one would be read
    // past its end.
    if (privateKey.size() != keySize)
        return nullptr;
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey), keySize));
}

std::optional<std::string> publicKeyOf(const Key& key) {
    std::string publicKey(keySize, '\0');
    // Goes in as the buffer's capacity and comes back as the length written, hence the size test
    // after the call.
    std::size_t size = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), bytes(publicKey), &size) != 1 || size != keySize)
        return std::nullopt;
    return publicKey;
}

}  // namespace

std::optional<Ed25519KeyPair> generateEd25519KeyPair() {
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return std::nullopt;
    std::string privateKey(keySize, '\0');
    std::size_t size = privateKey.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), bytes(privateKey), &size) != 1 || size != keySize)
        return std::nullopt;
    std::optional<std::string> publicKey = publicKeyOf(key);
    if (!publicKey)
        return std::nullopt;
    return Ed25519KeyPair{std::move(privateKey), std::move(*publicKey)};
}

std::optional<std::string> ed25519PublicKey(std::string_view privateKey) {
    const Key key = privateKeyOf(privateKey);
    if (!key)
        return std::nullopt;
    return publicKeyOf(key);
}

std::optional<std::string> signEd25519(std::string_view privateKey, std::string_view message) {
    const Key key = privateKeyOf(privateKey);
    const Context context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; the message must then go in whole,
    // in one call.
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return std::nullopt;
    std::string signature(signatureSize, '\0');
    std::size_t size = signature.size();
    if (EVP_DigestSign(context.get(), bytes(signature), &size, bytes(message), message.size()) !=
            1 ||
        size != signatureSize)
        return std::nullopt;
    return signature;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
    if (publicKey.size() != keySize || signature.size() != signatureSize)
        return false;
    const Key key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), keySize));
    const Context context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 means a match: 0 is a mismatch and a negative value an error, which a plain truth
    // test would accept.
    return EVP_DigestVerify(context.get(), bytes(signature), signature.size(), bytes(message),
                            message.size()) == 1;
}

}  // namespace zellori
