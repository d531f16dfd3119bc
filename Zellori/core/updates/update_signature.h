// Ed25519 signatures over update feeds and archives, checked with the release key compiled in.
#pragma once

#include <QByteArray>

namespace zellori {

// True only when `signature` (64 bytes) is `publicKey`'s (32 bytes) over exactly `data`.
bool verifyUpdateSignature(const QByteArray& publicKey, const QByteArray& data,
                           const QByteArray& signature);

// The 64-byte signature of a raw 32-byte Ed25519 private key over `data`, empty when the key is
// unusable; for release tooling and tests.
QByteArray signUpdateData(const QByteArray& data, const QByteArray& privateKey);

}  // namespace zellori
