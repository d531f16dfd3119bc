// nginx terminating TLS in front of a test's zellori-host, configured from the shipped site file,
// with a throwaway certificate authority that the client side is told to trust.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

namespace zellori::testing {

// A throwaway certificate authority and nginx terminating TLS on `address` in front of an
// upstream on loopback (127.0.0.1 unless told), configured from the shipped site file.
class TlsProxy {
public:
    static std::string unavailableReason();  // empty when nginx and openssl are here

    // `address` is an IP literal without brackets (127.0.0.3, ::1); the upstream is plain HTTP
    // on `upstreamAddress`, which nginx names in the Host header as the shipped site does.
    TlsProxy(const std::string& address, std::uint16_t upstreamPort,
             const std::string& upstreamAddress = "127.0.0.1");  // throws on failure
    ~TlsProxy();  // stops nginx by its pid, waits for it
    TlsProxy(const TlsProxy&) = delete;
    TlsProxy& operator=(const TlsProxy&) = delete;

    QUrl origin() const;  // https://<address>:<port>
    // The authority's certificate (PEM) for a client's CA settings: curl's --cacert, OpenSSL's
    // SSL_CERT_FILE, or the system store (update-ca-certificates), which is all Qt reads.
    const std::filesystem::path& caFile() const;

    // nginx's error log, for a failing test's message.
    std::string errorLog() const;

private:
    QTemporaryDir files_;
    std::filesystem::path folder_;
    std::filesystem::path caFile_;
    std::string address_;
    std::uint16_t port_ = 0;
    QProcess nginx_;
};

}  // namespace zellori::testing
