// Checks the owner's signature on an approve or revoke.
#include "zellori_host/remote_access/owner_signature.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>

#include "common/base64.h"
#include "common/ed25519.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "zellori_host/remote_access/memory_access_store.h"

namespace zellori::host {
namespace {

// Decides whether a request carries a fresh signature by an owner. The host owner's path loads the
// key from its file and then joins the path that account owners' keys take directly. There the
// checks run in a fixed order: the form of the headers, the signature over the rebuilt message,
// the time window, and last the recording of the nonce. An empty result means accepted; otherwise
// the text is the reason for the refusal.
constexpr std::size_t signatureBytes = 64;

std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A signed 64-bit decimal integer with nothing around it.
std::optional<std::int64_t> parseTime(const std::string& text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12a" parses as 12 with `end` at
    // the "a"; comparing `end` with the end of the text refuses it. Numbers too large for 64 bits
    // come back as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> readOwnerKeyFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string bytes(ownerKeyBytes + 1, '\0');
    file.read(bytes.data(), std::streamsize(bytes.size()));
    // A file shorter than the buffer makes the read fail, yet gcount still tells how much arrived:
    // a 32-byte file gives 32 bytes, a 100-byte file gives 33, which verify() then refuses by
    // size.
    bytes.resize(std::size_t(file.gcount()));
    return bytes;
}

// Replacing a null store here means `store_` can be used later without a check.
OwnerSignature::OwnerSignature(std::string publicKeyFile, std::shared_ptr<AccessStore> store)
    : publicKeyFile_(std::move(publicKeyFile)),
      store_(store ? std::move(store) : std::make_shared<MemoryAccessStore>()) {}

std::string OwnerSignature::message(const std::string& path, const std::string& time,
                                    const std::string& nonce, const std::string& body) {
    // Time and nonce go in exactly as the text received, not as parsed values, so the signer must
    // sign the same characters it sends. The body enters only through its digest.
    return "ZL-MAC-OWNER-V1\nPOST\n" + path + "\n" + time + "\n" + nonce + "\n" + sha256Hex(body);
}

std::optional<std::string> OwnerSignature::verify(const std::string& path, const std::string& body,
                                                  const std::string& time, const std::string& nonce,
                                                  const std::string& signature) {
    if (publicKeyFile_.empty())
        return "This host has no owner key, so it accepts no owner decision.";
    std::optional<std::string> key = readOwnerKeyFile(publicKeyFile_);
    if (!key)
        return "The owner has not made a key yet: " + publicKeyFile_ + " cannot be read.";
    if (key->size() != ownerKeyBytes)
        return "The owner key file " + publicKeyFile_ + " does not hold a 32-byte Ed25519 key.";
    return verifyWithKey(*key, path, body, time, nonce, signature);
}

std::optional<std::string> OwnerSignature::verifyWithKey(
    const std::string& publicKey, const std::string& path, const std::string& body,
    const std::string& time, const std::string& nonce, const std::string& signature) {
    std::optional<std::int64_t> signedAt = parseTime(time);
    std::optional<std::string> rawSignature =
        isCanonicalBase64(signature) ? decodeBase64(signature) : std::nullopt;
    if (!signedAt || !isHexLower(nonce, 16) || !rawSignature ||
        rawSignature->size() != signatureBytes) {
        return std::string("The owner signature headers are missing or malformed.");
    }
    // Checked before the nonce is recorded, so a request without a valid signature cannot use up a
    // nonce.
    if (!verifyEd25519(publicKey, message(path, time, nonce, body), *rawSignature))
        return std::string("The owner signature does not verify.");

    const std::int64_t now = nowMilliseconds();
    // Written so that no extreme time can overflow the difference.
    if (*signedAt < now - windowMilliseconds || *signedAt > now + windowMilliseconds)
        return std::string("The owner signature's time is more than 5 minutes from this host's.");

    // Recorded before the decision is made: a decision whose nonce could not be recorded could
    // be replayed.
    try {
        // The cutoff matches the time check above: with now at 1000000, nonces signed before
        // 700000 are dropped, and a request that old has already been refused.
        if (!store_->useNonce(nonce, *signedAt, now - windowMilliseconds))
            return std::string("This owner signature was already used.");
    } catch (const AccessStoreError& error) {
        // The store's own error text goes to the log only; the caller gets a general reason, and
        // the request is refused.
        std::cerr << "zellori-host: the access store failed: " << error.what() << "\n";
        return std::string("The host could not record the owner signature; nothing changed.");
    }
    return std::nullopt;
}

}  // namespace zellori::host
