// Update signatures are Ed25519 signatures over the bytes as they are.
#include "Zellori/core/updates/update_signature.h"

#include <string_view>

#include "common/ed25519.h"

namespace zellori {
namespace {

std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), std::size_t(bytes.size())};
}

}  // namespace

bool verifyUpdateSignature(const QByteArray& publicKey, const QByteArray& data,
                           const QByteArray& signature) {
    return verifyEd25519(view(publicKey), view(data), view(signature));
}

QByteArray signUpdateData(const QByteArray& data, const QByteArray& privateKey) {
    return QByteArray::fromStdString(signEd25519(view(privateKey), view(data)).value_or(""));
}

}  // namespace zellori
