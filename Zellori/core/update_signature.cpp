// Ed25519 through OpenSSL.
#include "Zellori/core/update_signature.h"

#include <openssl/evp.h>

#include <memory>

namespace zellori {

// Signs and verifies raw bytes with Ed25519, and makes key pairs for it. Keys go in and out as 32
// raw bytes and signatures as 64, with no encoding around them. Failure is reported by value:
// false, an empty array or nullopt, without a word on which step failed. OpenSSL objects sit in
// unique_ptrs with their own free functions, so each early return releases them.
bool verifyUpdateSignature(const QByteArray& publicKey, const QByteArray& data,
                           const QByteArray& signature) {
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                    size_t(publicKey.size())),
        &EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // The digest is null because Ed25519 does its own hashing; OpenSSL refuses one here.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // A mismatch gives 0 and an error may give a negative value, so only exactly 1 counts as
    // valid.
    return EVP_DigestVerify(
               context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
               size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
               size_t(data.size())) == 1;
}

// Callers must check for an empty result. A private key of the wrong length makes OpenSSL return
// no key, which ends in that same empty result.
QByteArray signUpdateData(const QByteArray& data, const QByteArray& privateKey) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(privateKey.constData()),
                                     size_t(privateKey.size())),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return {};
    QByteArray signature(64, Qt::Uninitialized);
    // Goes in as the room available and comes back as the bytes written.
    size_t length = size_t(signature.size());
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.constData()),
                       size_t(data.size())) != 1 ||
        length != 64)
        return {};
    return signature;
}

std::optional<UpdateKeyPair> generateUpdateKeyPair() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    // Keygen fills a plain pointer, which the unique_ptr takes over as soon as the call has
    // succeeded.
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &generated) != 1)
        return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(generated, &EVP_PKEY_free);
    UpdateKeyPair pair{QByteArray(32, Qt::Uninitialized), QByteArray(32, Qt::Uninitialized)};
    // Both lengths are in-out as well. Anything but 32 afterwards would leave uninitialized bytes
    // in the pair, so it is refused.
    size_t privateLength = 32;
    size_t publicLength = 32;
    if (EVP_PKEY_get_raw_private_key(key.get(),
                                     reinterpret_cast<unsigned char*>(pair.privateKey.data()),
                                     &privateLength) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(),
                                    reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                                    &publicLength) != 1 ||
        privateLength != 32 || publicLength != 32)
        return std::nullopt;
    return pair;
}

}  // namespace zellori
