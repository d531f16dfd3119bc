// The certificate chain and private key zellori-host speaks HTTPS with.
#include "zellori_host/tls_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/file_descriptor.h"

namespace zellori::host {
namespace {

// More certificates than any real chain has; a file with more is not one.
constexpr int chainLimit = 16;

struct FreeBIO {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using FileBIO = std::unique_ptr<BIO, FreeBIO>;

// OpenSSL's reason for what just failed; its error queue is left empty.
std::string openSSLReason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason ? reason : "unknown error " + std::to_string(code);
    ERR_clear_error();
    return text;
}

// A key with a passphrase is refused instead of asking for it on a terminal the service lacks.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

// Opens the regular file `path`; `what` names it in the errors.
FileDescriptor openFile(const std::string& path, const std::string& what, struct stat& status) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file || ::fstat(file.get(), &status) != 0)
        throw TlsIdentityError("cannot read " + what + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throw TlsIdentityError(what + " " + path + " is not a file");
    return file;
}

FileBIO readerOf(const FileDescriptor& file) {
    FileBIO bio(BIO_new_fd(file.get(), BIO_NOCLOSE));
    if (!bio)
        throw TlsIdentityError("OpenSSL cannot read files: " + openSSLReason());
    return bio;
}

}  // namespace

TlsIdentity TlsIdentity::load(const std::string& certificateFile, const std::string& keyFile) {
    ERR_clear_error();
    TlsIdentity identity;
    struct stat status {};
    {
        const std::string what = "the TLS certificate";
        const FileDescriptor file = openFile(certificateFile, what, status);
        const FileBIO bio = readerOf(file);
        identity.certificate_.reset(
            PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr));
        if (!identity.certificate_)
            throw TlsIdentityError("cannot load " + what + " " + certificateFile + ": " +
                                   openSSLReason());
        for (int i = 0; i < chainLimit; ++i) {
            Certificate next(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
            if (!next)
                break;
            identity.chain_.push_back(std::move(next));
        }
        // The end of the file shows as a missing start line; anything else is a broken chain.
        const unsigned long end = ERR_peek_last_error();
        if (end != 0 &&
            !(ERR_GET_LIB(end) == ERR_LIB_PEM && ERR_GET_REASON(end) == PEM_R_NO_START_LINE))
            throw TlsIdentityError("cannot load the certificate chain in " + certificateFile +
                                   ": " + openSSLReason());
        if (identity.chain_.size() == chainLimit)
            throw TlsIdentityError("the TLS certificate " + certificateFile +
                                   " holds more certificates than a chain has");
        ERR_clear_error();
    }
    {
        const std::string what = "the TLS key";
        const FileDescriptor file = openFile(keyFile, what, status);
        // What is checked is the file that is read: the descriptor, not the name again.
        if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
            throw TlsIdentityError(what + " " + keyFile + " is open to others (mode " + mode +
                                   "); make it its owner's alone: chmod 600 " + keyFile);
        }
        const FileBIO bio = readerOf(file);
        identity.key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
        if (!identity.key_)
            throw TlsIdentityError("cannot load " + what + " " + keyFile + ": " + openSSLReason());
    }
    if (X509_check_private_key(identity.certificate_.get(), identity.key_.get()) != 1)
        throw TlsIdentityError("the TLS key " + keyFile + " is not the key of the certificate " +
                               certificateFile + ": " + openSSLReason());
    return identity;
}

bool TlsIdentity::install(SSL_CTX& context) const {
    SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(&context, certificate_.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&context, key_.get()) != 1)
        return false;
    for (const Certificate& certificate : chain_) {
        if (SSL_CTX_add1_chain_cert(&context, certificate.get()) != 1)
            return false;
    }
    return SSL_CTX_check_private_key(&context) == 1;
}

}  // namespace zellori::host
