// The relay's HTTP client for one device.
#include "Zellori/core/remote_access/access_http.h"

#include <chrono>
#include <set>

#include <QNetworkRequest>
#include <nlohmann/json.hpp>

#include "Zellori/core/async/http_exchange.h"
#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/access_failure.h"
#include "common/hex.h"

namespace zellori {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sends one device's requests to the relay host and checks the answers. request() does the common
// work: endpoint() builds the address, sessionFor() picks the network session, and the exchange
// runs until it ends or until the caller or invalidate() cancels it. poll() adds the decoding and
// validation of the channel list. Once invalidated, the client starts no further exchange.
constexpr qsizetype maximumBodyBytes = 131'072;
// A full chunk takes 87'384 characters of base64, which leaves room for the JSON around it within
// maximumBodyBytes.
constexpr qsizetype maximumChunkBytes = 65'536;
constexpr std::size_t maximumChannels = 8;
constexpr auto idleTimeout = 30s;
constexpr auto resourceTimeout = 35s;

RemoteAccessError invalidResponse() {
    return RemoteAccessError(RemoteAccessError::Case::invalidResponse);
}

// Cancelled when either of two cancellations is; the links go with it.
CancellationToken eitherCancelled(Cancellation& first, Cancellation& second) {
    auto either = Cancellation::create();
    // A signal sent before the connection is made is not repeated, so a source that is already
    // cancelled has to be asked directly.
    if (first.isCancelled() || second.isCancelled()) {
        either->cancel();
        return either;
    }
    QObject::connect(&first, &Cancellation::cancelled, either.get(), &Cancellation::cancel);
    QObject::connect(&second, &Cancellation::cancelled, either.get(), &Cancellation::cancel);
    return either;
}

}  // namespace

RemoteAccessChannelList RemoteAccessChannelList::decode(const QByteArray& body) {
    json object = decodedObject(body);
    auto channels = object.find("channels");
    if (channels == object.end() || !channels->is_array())
        throw DecodingFailure();
    RemoteAccessChannelList list;
    for (const json& id : *channels) {
        if (!id.is_string())
            throw DecodingFailure();
        list.channels.push_back(id.get<std::string>());
    }
    auto revoked = object.find("revoked");
    // A missing or null "revoked" leaves the field at its default; a value of another type makes
    // the whole reply malformed.
    if (revoked != object.end() && !revoked->is_null()) {
        if (!revoked->is_boolean())
            throw DecodingFailure();
        list.revoked = revoked->get<bool>();
    }
    return list;
}

void RemoteAccessChannelList::validate() const {
    // Comes first, so that a revoked device reports the missing permission whatever the list
    // contains.
    if (revoked)
        throw RemoteAccessError(RemoteAccessError::Case::permissionRequired);
    if (channels.size() > maximumChannels)
        throw invalidResponse();
    // The set drops duplicates: two equal ids give one entry against a list of two, and the reply
    // is refused.
    if (std::set<std::string>(channels.begin(), channels.end()).size() != channels.size())
        throw invalidResponse();
    for (const std::string& id : channels) {
        // The ids later become part of a request path, where endpoint() demands the same form.
        if (!isHexLower(id, 16))
            throw invalidResponse();
    }
}

RemoteAccessChunk RemoteAccessChunk::decode(const QByteArray& body) {
    json object = decodedObject(body);
    auto data = object.find("data");
    auto closed = object.find("closed");
    if (data == object.end() || !data->is_string() || closed == object.end() ||
        !closed->is_boolean())
        throw DecodingFailure();
    const QByteArray text = QByteArray::fromStdString(data->get<std::string>());
    // For example "QQ" and "QR==" both stand for the single byte "A", whose encoding is "QQ==", so
    // the comparison below refuses both.
    QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Only the one canonical encoding of the bytes is accepted: no missing padding, no stray
    // bits, no line breaks.
    if (!decoded || decoded.decoded.size() > maximumChunkBytes ||
        decoded.decoded.toBase64() != text)
        throw invalidResponse();
    return {std::move(decoded.decoded), closed->get<bool>()};
}

RemoteAccessHTTP::RemoteAccessHTTP(QUrl origin, RemoteAccessIdentity identity)
    : origin_(std::move(origin)), identity_(std::move(identity)) {
    if (!isHexLower(identity_.id, 16) || !isHexLower(identity_.secret, 32))
        throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
}

RemoteAccessHTTP::~RemoteAccessHTTP() {
    invalidate();
}

QUrl RemoteAccessHTTP::endpoint(const QUrl& origin, const std::string& deviceId,
                                const std::optional<std::string>& channel,
                                const std::string& action) {
    if (!isHexLower(deviceId, 16))
        throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
    std::string path = "/mac-access/devices/" + deviceId + "/channels";
    if (channel) {
        // Only lowercase hex ids and the three named actions get into the path, so a segment
        // cannot bring in a slash or a query.
        if (!isHexLower(*channel, 16) ||
            (action != "read" && action != "write" && action != "close"))
            throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
        path += "/" + *channel + "/" + action;
    } else if (action != "channels") {
        throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
    }
    QUrl url = origin;
    url.setPath(QString::fromStdString(path));
    return url;
}

std::shared_ptr<QNetworkAccessManager> RemoteAccessHTTP::sessionFor(
    const std::optional<std::string>& channel, const std::string& action) {
    // A channel's session goes with its close; its other requests have ended by then.
    if (channel && action == "close") {
        // extract() takes the session out of the map, so the closed channel leaves no entry
        // behind, and the close request keeps it alive. A channel without a session gets a new one
        // that is not stored.
        auto session = channelSessions_.extract(*channel);
        return session ? std::move(session.mapped()) : makeEphemeralSession();
    }
    // Polls share one session and a channel has its own. This is a reference, and a new channel's
    // entry is created empty, so the assignment below fills the map itself.
    std::shared_ptr<QNetworkAccessManager>& session =
        channel ? channelSessions_[*channel] : pollSession_;
    if (!session)
        session = makeEphemeralSession();
    return session;
}

QCoro::Task<QByteArray> RemoteAccessHTTP::request(std::optional<std::string> channel,
                                                  std::string action, QByteArray body,
                                                  CancellationToken cancellation) {
    QNetworkRequest request(endpoint(origin_, identity_.id, channel, action));
    CancellationToken stop = eitherCancelled(*cancellation, *invalidated_);
    if (stop->isCancelled())
        throw CancellationFailure();
    // Qt counts this time from the last bytes moved, so a slow but steady reply does not run into
    // it; resourceTimeout goes to the exchange separately.
    request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(idleTimeout).count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(identity_.secret));
    request.setRawHeader("Accept", "application/json");
    // SSH bytes are encrypted: compressing them only costs both ends time.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("Content-Type",
                         action == "write" ? "application/octet-stream" : "application/json");
    const bool poll = action == "channels";
    // Held for the whole exchange: its reply belongs to it.
    std::shared_ptr<QNetworkAccessManager> session = sessionFor(channel, action);
    HttpExchange exchange(*session, request, poll ? "GET" : "POST", body, resourceTimeout);
    co_await exchange.waitForHead(*stop);
    if (stop->isCancelled())
        throw CancellationFailure();
    std::optional<int> status = exchange.status();
    // Without a status a broken connection reports the platform's own text, and anything else
    // counts as an invalid response.
    if (!status) {
        if (exchange.brokeOff())
            throw PlatformFailure(exchange.transportErrorText());
        throw invalidResponse();
    }
    if (*status == 401 || *status == 403)
        throw RemoteAccessError(RemoteAccessError::Case::permissionRequired);
    if (*status != 200)
        throw RemoteAccessError(RemoteAccessError::Case::unavailable);
    std::optional<QByteArray> reply = co_await exchange.readBody(*stop, maximumBodyBytes);
    if (!reply)
        throw CancellationFailure();
    // A body of exactly 131'072 bytes passes; one byte more is refused.
    if (reply->size() > maximumBodyBytes)
        throw invalidResponse();
    // Asked again after the body, because a connection lost midway has already delivered a status
    // of 200 and would pass off a partial body as whole.
    if (exchange.brokeOff())
        throw PlatformFailure(exchange.transportErrorText());
    co_return *reply;
}

QCoro::Task<RemoteAccessChannelList> RemoteAccessHTTP::poll(CancellationToken cancellation) {
    QByteArray body = co_await request(std::nullopt, "channels", {}, cancellation);
    RemoteAccessChannelList list = RemoteAccessChannelList::decode(body);
    list.validate();
    co_return list;
}

void RemoteAccessHTTP::invalidate() {
    // Cancelled before the sessions are let go, so running requests are told to stop first. They
    // hold their own pointer to their session, which therefore lives until they are done.
    invalidated_->cancel();
    pollSession_.reset();
    channelSessions_.clear();
}

}  // namespace zellori
