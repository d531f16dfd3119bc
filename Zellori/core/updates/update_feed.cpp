// Reading the signed update feed: the signature is checked over the item's exact text before
// the item is parsed.
#include "Zellori/core/updates/update_feed.h"

#include <nlohmann/json.hpp>

#include "Zellori/core/updates/update_signature.h"
#include "common/base64.h"

namespace zellori {
namespace {

// Reads and writes the feed as JSON inside JSON: an outer object holds the item as a string beside
// its signature, and the item's fields come from a second parse of that string. Every refusal
// while reading ends in fail, which throws, so parseUpdateFeed returns a completely filled
// UpdateItem or nothing. updateItemJSON and signUpdateFeed go the other way: the text made by the
// first is the input of the second.
const QString unreadableFeed = QStringLiteral("The update feed could not be read.");
const QString unsignedFeed =
    QStringLiteral("The update feed is not signed with Zellori's release key.");

[[noreturn]] void fail(const QString& description) {
    throw UpdateFeedError{description};
}

QByteArray decodedOrFail(const nlohmann::json& value, const QString& description) {
    if (!value.is_string())
        fail(description);
    const std::optional<std::string> bytes = decodeBase64(value.get<std::string>());
    if (!bytes)
        fail(description);
    return QByteArray::fromStdString(*bytes);
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().toLower() == b.scheme().toLower() &&
           a.host().toLower() == b.host().toLower() &&
           a.port(a.scheme().toLower() == "https" ? 443 : 80) ==
               b.port(b.scheme().toLower() == "https" ? 443 : 80);
}

}  // namespace

UpdateItem parseUpdateFeed(const QByteArray& document, const QUrl& feedURL,
                           const QByteArray& publicKey) {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object, so the one test below covers both bad syntax and a wrong top-level type.
    const nlohmann::json feed = nlohmann::json::parse(document.toStdString(), nullptr, false);
    if (!feed.is_object())
        fail(unreadableFeed);
    const auto item = feed.find("item");
    const auto signature = feed.find("signature");
    if (item == feed.end() || !item->is_string() || signature == feed.end())
        fail(unsignedFeed);
    const QByteArray itemText = QByteArray::fromStdString(item->get<std::string>());
    if (!verifyUpdateSignature(publicKey, itemText, decodedOrFail(*signature, unsignedFeed)))
        fail(unsignedFeed);

    const nlohmann::json fields = nlohmann::json::parse(itemText.toStdString(), nullptr, false);
    if (!fields.is_object())
        fail(unreadableFeed);
    const auto text = [&](const char* name) {
        const auto found = fields.find(name);
        if (found == fields.end() || !found->is_string() || found->get<std::string>().empty())
            fail(unreadableFeed);
        return QString::fromStdString(found->get<std::string>());
    };
    // Zero, negative numbers and fractions are refused; even 5.0 fails, because it is not stored
    // as an integer.
    const auto count = [&](const char* name) {
        const auto found = fields.find(name);
        if (found == fields.end() || !found->is_number_integer() || found->get<qint64>() <= 0)
            fail(unreadableFeed);
        return found->get<qint64>();
    };
    UpdateItem update;
    update.version = text("version");
    update.build = count("build");
    // Notes are the one optional field: missing or not text gives an empty string instead of a
    // refusal.
    update.notes = fields.contains("notes") && fields["notes"].is_string()
                       ? QString::fromStdString(fields["notes"].get<std::string>())
                       : QString();
    // Archives come from where the feed came from, never from another host.
    update.archive = feedURL.resolved(QUrl(text("archive"), QUrl::StrictMode));
    // An absolute address in the item overrides the feed's host when resolved, so the resolved
    // result is what must be compared. sameOrigin ignores user info, hence the separate test.
    if (!update.archive.isValid() || !sameOrigin(update.archive, feedURL) ||
        !update.archive.userInfo().isEmpty())
        fail(QStringLiteral("The update archive is not on the update feed's server."));
    // A missing field becomes a JSON null here, which decodedOrFail refuses like any other
    // non-string.
    update.archiveSignature =
        decodedOrFail(fields.value("archiveSignature", nlohmann::json()), unreadableFeed);
    update.archiveLength = count("archiveLength");
    return update;
}

QByteArray signUpdateFeed(const QByteArray& itemJSON, const QByteArray& privateKey) {
    // The item goes in as a string, not as a nested object, so that its signed bytes survive being
    // written and parsed again.
    const nlohmann::json feed = {
        {"item", itemJSON.toStdString()},
        {"signature", encodeBase64(signUpdateData(itemJSON, privateKey).toStdString())}};
    return QByteArray::fromStdString(feed.dump());
}

QByteArray updateItemJSON(const UpdateItem& update) {
    const nlohmann::json item = {
        {"version", update.version.toStdString()},
        {"build", update.build},
        {"notes", update.notes.toStdString()},
        {"archive", update.archive.toString(QUrl::FullyEncoded).toStdString()},
        {"archiveLength", update.archiveLength},
        {"archiveSignature", encodeBase64(update.archiveSignature.toStdString())}};
    return QByteArray::fromStdString(item.dump());
}

}  // namespace zellori
