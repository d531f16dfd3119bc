// The other parties of remote access, for tests of the host: a device with its identity and SSH
// host key, the owner's Ed25519 key that signs decisions, an SSH client's raw TCP connection,
// and an app-side HTTP client of the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/ed25519.h"
#include "common/file_descriptor.h"

namespace zellori::host::testing {

std::string randomHex(std::size_t bytes);

// A canonical "ssh-ed25519 …" line whose 32 key bytes are all `fill`.
std::string hostKeyLine(unsigned char fill);

// A key line as ssh-keygen writes it, comment included, and the key's fingerprint as
// ssh-keygen -l shows it.
extern const char clientKeyFileText[];
extern const char clientKeyFingerprint[];

struct TestDevice {
    std::string id = randomHex(16);
    std::string secret = randomHex(32);
    std::string hostKey = hostKeyLine(7);

    nlohmann::json enrollBody() const;
};

class OwnerKey {
public:
    OwnerKey();  // a fresh key pair

    // The 32 raw bytes of the public key, as the owner's signer stores them.
    const std::string& publicKey() const { return pair_.publicKey; }

    struct Signature {
        std::string time, nonce, signature;
    };
    Signature sign(const std::string& path, const std::string& body, std::int64_t time,
                   const std::string& nonce) const;
    Signature sign(const std::string& path, const std::string& body) const;
    static httplib::Headers headers(const Signature& signature);

private:
    Ed25519KeyPair pair_;
};

std::int64_t nowMilliseconds();

// An HTTP client of the host as the app uses it: JSON in and out, the device secret as bearer.
class HostClient {
public:
    explicit HostClient(int port) : port_(port) {}

    struct Reply {
        int status = 0;  // 0: no reply at all
        nlohmann::json body;
        std::string error() const;
    };
    Reply get(const std::string& path, const std::string& bearer = "") const;
    Reply post(const std::string& path, const std::string& body, const std::string& bearer = "",
               httplib::Headers headers = {},
               const std::string& contentType = "application/json") const;
    Reply post(const std::string& path, const nlohmann::json& body,
               const std::string& bearer = "") const;

    // The owner's decision on `device`, signed by `owner`; an account's owner sends the
    // account's credential as `bearer`.
    Reply decide(const OwnerKey& owner, const std::string& device, const std::string& action,
                 const nlohmann::json& body, const std::string& bearer = "") const;

private:
    int port_;
};

// An SSH client's connection to the relay port, reduced to bytes.
class RawClient {
public:
    explicit RawClient(int port);

    void send(const std::string& bytes);
    void shutdownWrite();
    // Bytes received until `count` have come or the connection ended (waiting at most 20 s for
    // each piece, so that a broken host fails the test instead of hanging it).
    std::string receive(std::size_t count);
    // True once the host has closed the connection (end of file or reset).
    bool closedByHost();

private:
    FileDescriptor fd_;
};

}  // namespace zellori::host::testing
