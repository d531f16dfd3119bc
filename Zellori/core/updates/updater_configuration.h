// The updater's configuration, read from the information dictionary compiled into the app and
// refused unless it is strict and safe.
#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace zellori {

struct UpdaterConfiguration {
    // The information dictionary's keys.
    static const QString feedURLKey;
    static const QString publicKeyKey;
    static const QString requireSignedFeedKey;
    static const QString verifyBeforeExtractionKey;
    static const QString feedFailureExpirationKey;

    class ValidationError {
    public:
        enum class Case {
            notConfigured,
            invalidFeed,
            invalidPublicKey,
            unsignedFeed,
            unverifiedArchive,
            expiringFeedTrust
        };
        explicit ValidationError(Case which) : case_(which) {}
        Case which() const { return case_; }
        QString rawValue() const;
        QString description() const;

    private:
        Case case_;
    };

    // Throws ValidationError; the first failed check wins.
    explicit UpdaterConfiguration(const QVariantMap& infoDictionary);

    QUrl feedURL;
    // Base64 of the 32-byte Ed25519 public key.
    QString publicKey;
};

}  // namespace zellori
