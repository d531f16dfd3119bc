// The checks of the updater's configuration, in their fixed order.
#include "Zellori/core/updates/updater_configuration.h"

#include <QMetaType>

#include "common/base64.h"

namespace zellori {

// Turns a map of settings into an UpdaterConfiguration, or throws a ValidationError naming the
// first check that failed, so an object that exists has passed them all. The helpers look at the
// stored type of each value and do not rely on QVariant's conversions, so a value of the wrong
// type counts as absent or wrong. The address and the key come first, then the three settings that
// must hold exact values; the fields are filled only at the end.
const QString UpdaterConfiguration::feedURLKey = QStringLiteral("ZelloriUpdateFeedURL");
const QString UpdaterConfiguration::publicKeyKey = QStringLiteral("ZelloriUpdatePublicKey");
const QString UpdaterConfiguration::requireSignedFeedKey =
    QStringLiteral("ZelloriRequireSignedFeed");
const QString UpdaterConfiguration::verifyBeforeExtractionKey =
    QStringLiteral("ZelloriVerifyUpdateBeforeExtraction");
const QString UpdaterConfiguration::feedFailureExpirationKey =
    QStringLiteral("ZelloriSignedFeedFailureExpirationInterval");

namespace {

using Case = UpdaterConfiguration::ValidationError::Case;

// Missing, not a string and empty all give the same answer, so the caller cannot tell them apart.
// A number is not turned into text.
std::optional<QString> nonEmptyText(const QVariantMap& info, const QString& key) {
    const auto found = info.find(key);
    if (found == info.end() || found->typeId() != QMetaType::QString)
        return std::nullopt;
    QString text = found->toString();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Only a stored boolean counts: the text "true" or the number 1 is refused, although toBool()
// alone would accept both.
bool isTrue(const QVariantMap& info, const QString& key) {
    const auto found = info.find(key);
    return found != info.end() && found->typeId() == QMetaType::Bool && found->toBool();
}

bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
            return true;
        default:
            return false;
    }
}

bool validFeed(const QString& address) {
    // Strict parsing: an address that is not a valid URL is refused, never repaired.
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    if (url.scheme().toLower() != QStringLiteral("https"))
        return false;
    if (url.host().isEmpty())
        return false;
    // hasQuery and hasFragment are also true for an empty part, so an address that merely ends in
    // "?" or "#" is refused.
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return false;
    // A user part left empty ("https://@host") is still a user part.
    const qsizetype authorityStart = address.indexOf(QStringLiteral("://"));
    if (authorityStart >= 0) {
        qsizetype end = authorityStart + 3;
        while (end < address.size() && !QStringLiteral("/?#").contains(address.at(end)))
            ++end;
        if (address.mid(authorityStart + 3, end - authorityStart - 3).contains(QLatin1Char('@')))
            return false;
    }
    // -1 means that no port was given, which is fine; an explicit 0 is refused.
    if (url.port() != -1 && (url.port() < 1 || url.port() > 65535))
        return false;
    return true;
}

}  // namespace

QString UpdaterConfiguration::ValidationError::rawValue() const {
    switch (case_) {
        case Case::notConfigured:
            return QStringLiteral("notConfigured");
        case Case::invalidFeed:
            return QStringLiteral("invalidFeed");
        case Case::invalidPublicKey:
            return QStringLiteral("invalidPublicKey");
        case Case::unsignedFeed:
            return QStringLiteral("unsignedFeed");
        case Case::unverifiedArchive:
            return QStringLiteral("unverifiedArchive");
        case Case::expiringFeedTrust:
            return QStringLiteral("expiringFeedTrust");
    }
    // Reached only by a value outside the enumeration. A new case needs its own text both here and
    // in description().
    return {};
}

QString UpdaterConfiguration::ValidationError::description() const {
    switch (case_) {
        case Case::notConfigured:
            return QStringLiteral("Automatic updates are not configured in this build.");
        case Case::invalidFeed:
            return QStringLiteral(
                "The update feed must be an HTTPS address without credentials, a query, or a "
                "fragment.");
        case Case::invalidPublicKey:
            return QStringLiteral("This build does not contain a valid update-signing public key.");
        case Case::unsignedFeed:
            return QStringLiteral("This build must require signed update feeds.");
        case Case::unverifiedArchive:
            return QStringLiteral("This build must verify update archives before extracting them.");
        case Case::expiringFeedTrust:
            return QStringLiteral(
                "This build must not allow update-feed signature failures to expire.");
    }
    return {};
}

UpdaterConfiguration::UpdaterConfiguration(const QVariantMap& info) {
    const std::optional<QString> feed = nonEmptyText(info, feedURLKey);
    const std::optional<QString> key = nonEmptyText(info, publicKeyKey);
    // One of the two missing is enough to count as not configured; a value that is present but
    // wrong gets its own error below.
    if (!feed || !key)
        throw ValidationError(Case::notConfigured);
    if (!validFeed(*feed))
        throw ValidationError(Case::invalidFeed);
    // The key is decoded only to check that it has the 32 bytes of an Ed25519 public key. The
    // Base64 text is what gets stored, so users of publicKey decode it again.
    const std::optional<std::string> keyBytes = decodeBase64(key->toStdString());
    if (!keyBytes || keyBytes->size() != 32)
        throw ValidationError(Case::invalidPublicKey);
    if (!isTrue(info, requireSignedFeedKey))
        throw ValidationError(Case::unsignedFeed);
    if (!isTrue(info, verifyBeforeExtractionKey))
        throw ValidationError(Case::unverifiedArchive);
    const auto expiration = info.find(feedFailureExpirationKey);
    // The setting must be present and a numeric zero: 0 and 0.0 pass, while a missing entry, the
    // text "0" or any other number is refused.
    if (expiration == info.end() || !isNumber(*expiration) || expiration->toDouble() != 0.0)
        throw ValidationError(Case::expiringFeedTrust);
    feedURL = QUrl(*feed, QUrl::StrictMode);
    publicKey = *key;
}

}  // namespace zellori
