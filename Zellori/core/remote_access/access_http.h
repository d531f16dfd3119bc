// The relay's HTTP client for one device: the poll for channels and the reads, writes and closes
// of each channel, with the reply formats and their checks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QUrl>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/remote_access/local_enrollment.h"

namespace zellori {

struct RemoteAccessChannelList {
    std::vector<std::string> channels;
    bool revoked = false;

    // Throws DecodingFailure for anything but the list; does not validate it.
    static RemoteAccessChannelList decode(const QByteArray& body);
    // The poll's checks: throws RemoteAccessError (permissionRequired when revoked, else
    // invalidResponse for more than 8 ids, a repeated id or one that is not 32 hex characters).
    void validate() const;
};

struct RemoteAccessChunk {
    QByteArray data;  // decoded
    bool closed = false;

    // Throws DecodingFailure for anything but the record, RemoteAccessError (invalidResponse) when
    // "data" is not the canonical Base64 of at most 65,536 bytes.
    static RemoteAccessChunk decode(const QByteArray& body);
};

class RemoteAccessHTTP {
public:
    // Throws RemoteAccessError (invalidIdentity) unless the identity is well formed.
    RemoteAccessHTTP(QUrl origin, RemoteAccessIdentity identity);
    ~RemoteAccessHTTP();
    RemoteAccessHTTP(const RemoteAccessHTTP&) = delete;
    RemoteAccessHTTP& operator=(const RemoteAccessHTTP&) = delete;

    // The URL of a channel action ("read", "write", "close") or, without a channel, of the poll
    // ("channels"). Throws RemoteAccessError (invalidIdentity) for any other combination.
    static QUrl endpoint(const QUrl& origin, const std::string& deviceId,
                         const std::optional<std::string>& channel, const std::string& action);

    // One request; the body of its 200 reply. Throws RemoteAccessError, PlatformFailure below HTTP,
    // CancellationFailure when `cancellation` or `invalidate` stops it.
    QCoro::Task<QByteArray> request(std::optional<std::string> channel, std::string action,
                                    QByteArray body, CancellationToken cancellation);
    QCoro::Task<RemoteAccessChannelList> poll(CancellationToken cancellation);

    // Cancels every outstanding request; later ones fail at once.
    void invalidate();

private:
    std::shared_ptr<QNetworkAccessManager> sessionFor(const std::optional<std::string>& channel,
                                                      const std::string& action);

    QUrl origin_;
    RemoteAccessIdentity identity_;
    CancellationToken invalidated_ = Cancellation::create();
    // Qt opens at most six connections per host and session, and every bridge keeps a read and
    // a write waiting on the host: each channel gets a session of its own, so the held requests
    // of eight bridges and the poll never queue behind one another.
    std::shared_ptr<QNetworkAccessManager> pollSession_;
    std::map<std::string, std::shared_ptr<QNetworkAccessManager>> channelSessions_;
};

}  // namespace zellori
