// The relay host's setup interface.
#include "Zellori/core/remote_access/setup_api.h"

#include <chrono>

#include <QNetworkRequest>

#include "Zellori/core/async/http_exchange.h"
#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/access_failure.h"
#include "Zellori/core/remote_access/setup_failure.h"
#include "common/hex.h"
#include "common/unicode_text.h"

namespace zellori {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Limits the reply, not the request: 128 * 1024 bytes, and a reply of exactly that size passes.
constexpr qsizetype maximumBodyBytes = 131'072;
// The idle limit ends a transfer in which no bytes move; the resource limit is handed to
// HttpExchange separately.
constexpr auto idleTimeout = 20s;
constexpr auto resourceTimeout = 25s;

// The result refers into `object`, which must outlive it; decodeDevices therefore keeps the parsed
// document in a local variable while it walks the list.
const json& member(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end())
        throw DecodingFailure();
    return *found;
}

std::string text(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string())
        throw DecodingFailure();
    return value.get<std::string>();
}

// A missing member and a JSON null both give nothing, while a value of another type is an error
// and is not treated as absent.
std::optional<std::string> optionalText(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw DecodingFailure();
    return found->get<std::string>();
}

// The test goes by how the number is written: 3 passes, 3.0 and "3" throw.
std::int64_t integer(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_number_integer())
        throw DecodingFailure();
    return value.get<std::int64_t>();
}

bool boolean(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_boolean())
        throw DecodingFailure();
    return value.get<bool>();
}

bool isDeviceStatus(const std::string& status) {
    return status == "pending" || status == "approved" || status == "active" ||
           status == "revoked" || status == "expired";
}

// The host's own refusal text: an object of nothing but texts with an "error" among them.
std::optional<QString> refusalText(const QByteArray& body) {
    // The last argument turns parser exceptions off: a body that is not JSON becomes a discarded
    // value, which is no object, so an HTML error page ends in the general HTTP message of
    // `exchange`.
    json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (!value.is_object() || !value.contains("error"))
        return std::nullopt;
    // One member that is not text disqualifies the whole object: {"error":"x","code":5} gives
    // nothing.
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string())
            return std::nullopt;
    }
    return QString::fromStdString(value["error"].get<std::string>());
}

}  // namespace

// Checks presence and type only, and ignores additional members. Whether the values fit the
// enrollment is decided by `device`, which compares them after decoding.
RemoteAccessEnrollmentReply RemoteAccessEnrollmentReply::decode(const QByteArray& body) {
    json object = decodedObject(body);
    RemoteAccessEnrollmentReply reply;
    reply.id = text(object, "id");
    reply.version = integer(object, "version");
    reply.status = text(object, "status");
    reply.hostKey = text(object, "hostKey");
    reply.matchingCode = optionalText(object, "matchingCode");
    reply.clientPublicKey = optionalText(object, "clientPublicKey");
    reply.allowChat = boolean(object, "allowChat");
    return reply;
}

// Works in two passes: a list of the wrong shape throws DecodingFailure while it is built, then
// values out of range throw RemoteAccessError. One bad entry rejects the whole list, so the owner
// never gets a partial one.
std::vector<RemoteAccessOwnerDevice> RemoteAccessSetupAPI::decodeDevices(const QByteArray& body) {
    json object = decodedObject(body);
    const json& list = member(object, "devices");
    if (!list.is_array())
        throw DecodingFailure();
    std::vector<RemoteAccessOwnerDevice> devices;
    for (const json& entry : list) {
        if (!entry.is_object())
            throw DecodingFailure();
        devices.push_back({text(entry, "id"), text(entry, "name"), text(entry, "user"),
                           integer(entry, "version"), text(entry, "status"),
                           text(entry, "hostKeyFingerprint")});
    }
    // 256 devices pass, 257 are refused.
    if (devices.size() > 256)
        throw RemoteAccessError(RemoteAccessError::Case::invalidResponse);
    for (const RemoteAccessOwnerDevice& device : devices) {
        // Lengths are counted in Unicode scalars, not bytes, so a name of 100 accented letters
        // passes although its UTF-8 form is longer. Version 0, the default of the struct, is
        // refused.
        if (!isHexLower(device.id, 16) || scalarCount(device.name) > 100 ||
            scalarCount(device.user) > 64 || device.version < 1)
            throw RemoteAccessError(RemoteAccessError::Case::invalidResponse);
    }
    return devices;
}

RemoteAccessSetupAPI::RemoteAccessSetupAPI(QUrl origin, RemoteAccessDeviceKeychain keychain)
    : origin_(std::move(origin)), keychain_(std::move(keychain)) {}

// The arguments are checked before any request is built, so a refused path, token or header name
// sends nothing. Parameters are taken by value because the coroutine uses them after suspensions,
// when a caller's own objects may be gone.
QCoro::Task<QByteArray> RemoteAccessSetupAPI::exchange(std::string path, QByteArray method,
                                                       std::optional<QByteArray> body,
                                                       std::optional<std::string> token,
                                                       Headers headers,
                                                       CancellationToken cancellation) const {
    // The prefix alone would not do: "/mac-access/../x" starts with it but resolves outside it.
    if (!path.starts_with("/mac-access/") || path.find('?') != std::string::npos ||
        path.find("..") != std::string::npos)
        throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
    if (token && !isHexLower(*token, 32))
        throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
    // The names come from the signing callback; the prefix keeps them from replacing Authorization
    // or Content-Type, which are set on the same request.
    for (const auto& [name, value] : headers) {
        if (!name.starts_with("x-zellori-owner-"))
            throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
    }

    QUrl url = origin_;
    // Replaces whatever path the origin has and does not append to it.
    url.setPath(QString::fromStdString(path));
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(idleTimeout).count()));
    // A grant's status can change between two calls, so a reply must come from the host and not
    // from a cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json");
    if (token)
        request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(*token));
    for (const auto& [name, value] : headers)
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

    // A session of its own for every call: nothing from one call reaches the next.
    std::shared_ptr<QNetworkAccessManager> session = makeEphemeralSession();
    // Declared after the session it refers to, so it is destroyed first.
    HttpExchange exchange(*session, request, method, body.value_or(QByteArray()), resourceTimeout);
    co_await exchange.waitForHead(*cancellation);
    if (cancellation->isCancelled())
        throw CancellationFailure();
    std::optional<int> status = exchange.status();
    // Without a status there was no HTTP answer to judge: a broken connection reports its
    // transport error, anything else counts as an invalid reply.
    if (!status) {
        if (exchange.brokeOff())
            throw PlatformFailure(exchange.transportErrorText());
        throw RemoteAccessError(RemoteAccessError::Case::invalidResponse);
    }
    std::optional<QByteArray> reply = co_await exchange.readBody(*cancellation, maximumBodyBytes);
    if (!reply)
        throw CancellationFailure();
    if (reply->size() > maximumBodyBytes)
        throw RemoteAccessError(RemoteAccessError::Case::invalidResponse);
    // Only 200 is success; 204, for example, goes on to the refusals below. The connection is
    // checked again because it can break after the status line, which would leave a truncated body
    // under a 200.
    if (*status == 200) {
        if (exchange.brokeOff())
            throw PlatformFailure(exchange.transportErrorText());
        co_return *reply;
    }
    // The status travels with the host's text because deviceUnknown needs both to recognise its
    // case.
    if (std::optional<QString> refusal = refusalText(*reply))
        throw RemoteAccessSetupFailure(*refusal, *status);
    throw RemoteAccessSetupFailure(
        QStringLiteral("Remote access service returned HTTP %1. No approval was "
                       "assumed.")
            .arg(*status),
        *status);
}

QCoro::Task<RemoteAccessEnrollmentReply> RemoteAccessSetupAPI::device(
    RemoteAccessLocalEnrollment enrollment, std::string action,
    std::optional<nlohmann::json> fields, CancellationToken cancellation) const {
    // Refers to the coroutine's own copy of the enrollment, so it stays valid across the co_await
    // below.
    const RemoteAccessIdentity& identity = enrollment.identity;
    // The id and the action become part of the path, so both are checked before it is put
    // together.
    if (!isHexLower(identity.id, 16) || !isHexLower(identity.secret, 32) ||
        (action != "status" && action != "activate" && action != "disable" && action != "enroll"))
        throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
    // Enrolling has a fixed path without the id; "status" for a device goes to
    // "/mac-access/devices/", its id and "/status".
    const std::string path = action == "enroll"
                                 ? std::string("/mac-access/enroll")
                                 : "/mac-access/devices/" + identity.id + "/" + action;
    std::optional<QByteArray> body;
    if (fields)
        body = QByteArray::fromStdString(fields->dump());
    QByteArray answer =
        co_await exchange(path, fields ? "POST" : "GET", body, identity.secret, {}, cancellation);
    RemoteAccessEnrollmentReply reply = RemoteAccessEnrollmentReply::decode(answer);
    // A well-formed record of another device or with another host key is refused here, so callers
    // can rely on the reply belonging to their enrollment.
    if (reply.id != identity.id || reply.hostKey != enrollment.hostKey || reply.version < 1 ||
        !isDeviceStatus(reply.status))
        throw RemoteAccessError(RemoteAccessError::Case::invalidResponse);
    co_return reply;
}

// The exception's type is found by rethrowing it; a null pointer throws nothing and falls through
// to false. Status and text must both match exactly, so rewording the text here or on the host
// turns the answer into false.
bool RemoteAccessSetupAPI::deviceUnknown(const std::exception_ptr& failure) {
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const RemoteAccessSetupFailure& refusal) {
        return refusal.status() == 404 &&
               refusal.message() == QStringLiteral("No device is enrolled with this id.");
    } catch (...) {
    }
    return false;
}

QCoro::Task<std::string> RemoteAccessSetupAPI::ownerCredential() const {
    RemoteAccessDeviceKeychain::ReadResult read =
        co_await keychain_.read(RemoteAccessDeviceKeychain::chatService);
    // The read gives either a failure, passed on as it is, or data that may be absent.
    if (auto* failure = std::get_if<RemoteAccessSetupFailure>(&read))
        throw *failure;
    const std::optional<QByteArray>& data = std::get<std::optional<QByteArray>>(read);
    // A missing credential and one that is not valid UTF-8 end with the same message.
    if (!data || !QUtf8StringView(*data).isValidUtf8())
        throw RemoteAccessSetupFailure(QStringLiteral("Review devices on the owner's computer."));
    co_return data->toStdString();
}

QCoro::Task<std::vector<RemoteAccessOwnerDevice>> RemoteAccessSetupAPI::devices(
    CancellationToken cancellation) const {
    // The credential goes out as the bearer token, so `exchange` also holds it to the token
    // format.
    std::string credential = co_await ownerCredential();
    QByteArray answer = co_await exchange("/mac-access/owner/pending", "GET", std::nullopt,
                                          std::move(credential), {}, cancellation);
    co_return decodeDevices(answer);
}

QCoro::Task<void> RemoteAccessSetupAPI::owner(RemoteAccessOwnerDevice device, std::string action,
                                              std::string matchingCode, bool allowChat,
                                              RemoteAccessOwnerSigning signing,
                                              CancellationToken cancellation) const {
    // The version is the one in the device record passed in, so the decision names the state of
    // the grant it was made on.
    json fields = {{"expectedVersion", device.version}};
    if (action == "approve") {
        // A revoke ignores the code and the chat choice: for version 3 its body is just
        // {"expectedVersion":3}.
        fields["matchingCode"] = matchingCode;
        fields["allowChat"] = allowChat;
    }
    // Serialized once, because the signature covers these exact bytes: the same `body` must go to
    // `signing` and to `exchange`.
    const QByteArray body = QByteArray::fromStdString(fields.dump());
    // Read before signing, so that a computer without the credential fails before `signing` is
    // called.
    std::string credential = co_await ownerCredential();
    Headers headers = co_await signing(device.id, action, body);
    // `signing` gets no cancellation token, so a cancellation during it is noticed only here,
    // before the decision is sent.
    if (cancellation->isCancelled())
        throw CancellationFailure();
    // The reply's body is dropped; returning without an exception is what tells the caller that
    // the host answered 200.
    co_await exchange("/mac-access/owner/" + device.id + "/" + action, "POST", body,
                      std::move(credential), std::move(headers), cancellation);
}

}  // namespace zellori
