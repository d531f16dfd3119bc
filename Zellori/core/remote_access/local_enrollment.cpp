// This computer's enrollment for remote access.
#include "Zellori/core/remote_access/local_enrollment.h"

#include <pwd.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/access_failure.h"
#include "Zellori/core/remote_access/authorized_key.h"
#include "common/hex.h"

namespace zellori {
namespace {

using nlohmann::json;

// Creates the device's identity and converts its enrollment record to and from the JSON kept in
// the keyring. `save` writes what `encoded` produces; `load` reads it back through `decode`, which
// checks the fields before the record is handed out, and turns the failures it catches into text.
// `random` returns two hex characters for each byte asked for and throws when the source fails, so
// a weak identity is never returned.
std::string random(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1)
        throw RemoteAccessError(RemoteAccessError::Case::unavailable);
    return hexLower(bytes);
}

}  // namespace

RemoteAccessIdentity RemoteAccessIdentity::make() {
    RemoteAccessIdentity identity;
    // Counts are in bytes: 16 give 32 characters and 32 give 64, the lengths `decode` demands
    // through isHexLower.
    identity.id = random(16);
    identity.secret = random(32);
    return identity;
}

std::string RemoteAccessLocalEnrollment::encoded() const {
    json record = {{"identity", {{"id", identity.id}, {"secret", identity.secret}}},
                   {"hostKey", hostKey},
                   {"name", name},
                   {"user", user},
                   {"enabled", enabled}};
    // An absent optional leaves its key out instead of writing null, because `decode` tests only
    // for the key's presence and a null would then fail the conversion to a string or bool.
    if (clientKey)
        record["clientKey"] = *clientKey;
    if (revocationPending)
        record["revocationPending"] = *revocationPending;
    return record.dump();
}

RemoteAccessLocalEnrollment RemoteAccessLocalEnrollment::decode(const std::string& data,
                                                                const std::string& currentUser) {
    // The record holds the device's secret: a parse error must not quote it.
    const json record = parsedJSON(data);
    RemoteAccessLocalEnrollment enrollment;
    // `at` throws for a missing key, so a required field cannot silently become empty or false.
    const json& identity = record.at("identity");
    enrollment.identity = {identity.at("id").get<std::string>(),
                           identity.at("secret").get<std::string>()};
    enrollment.hostKey = record.at("hostKey").get<std::string>();
    enrollment.name = record.at("name").get<std::string>();
    enrollment.user = record.at("user").get<std::string>();
    if (record.contains("clientKey"))
        enrollment.clientKey = record.at("clientKey").get<std::string>();
    enrollment.enabled = record.at("enabled").get<bool>();
    if (record.contains("revocationPending"))
        enrollment.revocationPending = record.at("revocationPending").get<bool>();

    if (!isHexLower(enrollment.identity.id, 16) || !isHexLower(enrollment.identity.secret, 32))
        throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
    // Called only for its exception; the returned text is dropped and the record keeps the string
    // it was given.
    RemoteAccessAuthorizedKey::canonical(enrollment.hostKey);
    if (enrollment.clientKey)
        RemoteAccessAuthorizedKey::canonical(*enrollment.clientKey);
    // Keys are installed in a particular user's home, so a record made under another login is
    // refused even when all its fields are well formed.
    if (enrollment.user != currentUser)
        throw RemoteAccessSetupFailure(
            QStringLiteral("Device enrollment belongs to another login user."));
    return enrollment;
}

std::string RemoteAccessLocalEnrollment::currentUser() {
    // The effective user is the one whose ownership the key file checks require. Without a passwd
    // entry the number stands in, for example "1000"; a record saved under that text no longer
    // loads once the user has a name.
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : std::to_string(::geteuid());
}

QCoro::Task<RemoteAccessLocalEnrollment::LoadResult> RemoteAccessLocalEnrollment::load(
    const RemoteAccessDeviceKeychain& keychain) {
    const RemoteAccessDeviceKeychain::ReadResult stored =
        co_await keychain.read(QString::fromUtf8(RemoteAccessDeviceKeychain::enrollmentService));
    if (const auto* failure = std::get_if<RemoteAccessSetupFailure>(&stored))
        co_return failure->message();
    const std::optional<QByteArray>& data = std::get<std::optional<QByteArray>>(stored);
    if (!data)
        co_return std::optional<RemoteAccessLocalEnrollment>();
    // Each exception type offers its text in a different way, hence three handlers. The text fills
    // the second alternative of the result, which keeps an unusable record distinct from the empty
    // optional for no record.
    try {
        co_return std::optional<RemoteAccessLocalEnrollment>(
            decode(data->toStdString(), currentUser()));
    } catch (const RemoteAccessSetupFailure& failure) {
        co_return failure.message();
    } catch (const RemoteAccessError& error) {
        co_return error.description();
    } catch (const json::exception& error) {
        co_return QString::fromUtf8(error.what());
    }
}

QCoro::Task<std::optional<RemoteAccessSetupFailure>> RemoteAccessLocalEnrollment::save(
    const RemoteAccessDeviceKeychain& keychain) const {
    // Passing false for `onlyIfAbsent` is what makes a changed record, such as one with `enabled`
    // switched, replace the stored one.
    co_return co_await keychain.save(
        QByteArray::fromStdString(encoded()),
        QString::fromUtf8(RemoteAccessDeviceKeychain::enrollmentService), false);
}

}  // namespace zellori
