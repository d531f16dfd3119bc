// The certificate chain and private key zellori-host proves itself with when it speaks HTTPS,
// read once at start so that a file it cannot use stops it before it listens.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace zellori::host {

// Names the file and gives OpenSSL's reason; never the key's bytes.
class TlsIdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TlsIdentity {
public:
    // Reads PEM files: the server's certificate followed by any intermediate ones, and its key,
    // which must be its owner's alone (as ssh asks of its keys) and not protected by a passphrase.
    // Throws TlsIdentityError.
    static TlsIdentity load(const std::string& certificateFile, const std::string& keyFile);

    // Gives a server's context the chain and the key, TLS 1.2 and later only; false when OpenSSL
    // refuses.
    bool install(SSL_CTX& context) const;

private:
    struct FreeCertificate {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };
    struct FreeKey {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    using Certificate = std::unique_ptr<X509, FreeCertificate>;

    TlsIdentity() = default;

    Certificate certificate_;
    std::vector<Certificate> chain_;
    std::unique_ptr<EVP_PKEY, FreeKey> key_;
};

}  // namespace zellori::host
