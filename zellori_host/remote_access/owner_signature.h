// Checks the owner's signature on an approve or revoke: Ed25519 over the method, path, time,
// nonce and body digest, with the owner's public key, a time near this host's clock and a nonce
// that was not used before.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zellori_host/remote_access/access_store.h"

namespace zellori::host {

// The size of an owner's key: the raw bytes of an Ed25519 public key.
constexpr std::size_t ownerKeyBytes = 32;

// The bytes of the owner key file at `path`, at most one more than a key's, so that a file
// holding more than a key is told from one holding a key; nothing when it cannot be read.
std::optional<std::string> readOwnerKeyFile(const std::string& path);

class OwnerSignature {
public:
    // `publicKeyFile` holds the 32 raw bytes of the owner's key; it is read for every request,
    // so a key created after the host started is used. Empty: no owner decision is accepted.
    // Used nonces are recorded in `store` (null: a store in memory), so that with a durable
    // store a signature is not accepted twice across restarts either.
    explicit OwnerSignature(std::string publicKeyFile,
                            std::shared_ptr<AccessStore> store = nullptr);

    // The message the owner signs for a POST of `body` to `path`.
    static std::string message(const std::string& path, const std::string& time,
                               const std::string& nonce, const std::string& body);

    // Nothing when the three header values sign this request with the host's owner key; the
    // nonce is then used up. Otherwise the reason it is refused.
    std::optional<std::string> verify(const std::string& path, const std::string& body,
                                      const std::string& time, const std::string& nonce,
                                      const std::string& signature);
    // The same with `publicKey`, an account owner's key (ownerKeyBytes raw bytes). Nonces are
    // used up in one record for every key.
    std::optional<std::string> verifyWithKey(const std::string& publicKey, const std::string& path,
                                             const std::string& body, const std::string& time,
                                             const std::string& nonce,
                                             const std::string& signature);

    // How far a signature's time may be from this host's clock, either way.
    static constexpr std::int64_t windowMilliseconds = 5 * 60 * 1000;

private:
    const std::string publicKeyFile_;
    const std::shared_ptr<AccessStore> store_;
};

}  // namespace zellori::host
