// The signed update feed: a JSON document whose "item" text is signed by the release key, and
// the update it offers.
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace zellori {

struct UpdateItem {
    QString version;              // shown to the user
    qint64 build = 0;             // compared with this build's number
    QString notes;                // what is new, plain text
    QUrl archive;                 // absolute, on the feed's own origin
    QByteArray archiveSignature;  // Ed25519 over the archive's bytes
    qint64 archiveLength = 0;
};

// Thrown with a description the user can read.
struct UpdateFeedError {
    QString description;
};

// Reads `document` (fetched from `feedURL`): {"item": "<JSON text>", "signature": "<Base64>"}.
// The item's text must carry a valid signature of `publicKey` before any of it is read. Throws
// UpdateFeedError.
UpdateItem parseUpdateFeed(const QByteArray& document, const QUrl& feedURL,
                           const QByteArray& publicKey);

// The feed document for `itemJSON` signed with a raw 32-byte Ed25519 private key; for release
// tooling and tests.
QByteArray signUpdateFeed(const QByteArray& itemJSON, const QByteArray& privateKey);

// The item text offering `update`, as parseUpdateFeed reads it; `update.archive` may be relative
// to the feed's address.
QByteArray updateItemJSON(const UpdateItem& update);

}  // namespace zellori
