// The relay host's setup interface: a device enrolls, reports and changes its grant; the owner
// lists devices waiting for a decision and approves or revokes them with signed requests.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/remote_access/device_keychain.h"
#include "Zellori/core/remote_access/local_enrollment.h"

namespace zellori {

// The host's record of a device grant, as every device action answers it.
struct RemoteAccessEnrollmentReply {
    std::string id;
    std::int64_t version = 0;
    std::string status;  // "pending", "approved", "active", "revoked" or "expired"
    std::string hostKey;
    std::optional<std::string> matchingCode;
    std::optional<std::string> clientPublicKey;
    bool allowChat = false;

    // Throws DecodingFailure for anything but the record.
    static RemoteAccessEnrollmentReply decode(const QByteArray& body);

    // The grant is revoked or expired: nothing more comes of it.
    bool grantEnded() const { return status == "revoked" || status == "expired"; }
};

// One device in the owner's list.
struct RemoteAccessOwnerDevice {
    std::string id;
    std::string name;
    std::string user;
    std::int64_t version = 0;
    std::string status;
    std::string hostKeyFingerprint;

    bool operator==(const RemoteAccessOwnerDevice&) const = default;
};

// The owner's signature headers for a decision: given the device id, the action and the exact
// body, the three "x-zellori-owner-" headers. Throws when nothing was signed.
using RemoteAccessOwnerSigning = std::function<QCoro::Task<std::map<std::string, std::string>>(
    std::string id, std::string action, QByteArray body)>;

class RemoteAccessSetupAPI {
public:
    using Headers = std::map<std::string, std::string>;

    RemoteAccessSetupAPI(QUrl origin, RemoteAccessDeviceKeychain keychain);

    // One request with every check; the body of a 200 reply. Throws RemoteAccessError for a refused
    // path, token or header name and for an invalid reply, RemoteAccessSetupFailure for any other
    // status, PlatformFailure below HTTP, CancellationFailure.
    QCoro::Task<QByteArray> exchange(std::string path, QByteArray method,
                                     std::optional<QByteArray> body,
                                     std::optional<std::string> token, Headers headers,
                                     CancellationToken cancellation) const;

    // A device action ("enroll", "status", "activate", "disable") for `enrollment`, with
    // `fields` as its body (none: a GET). The reply is checked against the enrollment.
    QCoro::Task<RemoteAccessEnrollmentReply> device(RemoteAccessLocalEnrollment enrollment,
                                                    std::string action,
                                                    std::optional<nlohmann::json> fields,
                                                    CancellationToken cancellation) const;

    // `failure` is the host's answer that it has no device with the enrollment's id: it has
    // forgotten the device, so no grant of it is left to end. Nothing else is, not even another
    // 404 or a failure to reach the host.
    static bool deviceUnknown(const std::exception_ptr& failure);

    // The owner's pending list, with this computer's chat credential.
    QCoro::Task<std::vector<RemoteAccessOwnerDevice>> devices(CancellationToken cancellation) const;

    // The owner's decision ("approve" or "revoke"), signed by `signing`, with this computer's chat
    // credential: on a host with accounts it names the account whose owner decides.
    QCoro::Task<void> owner(RemoteAccessOwnerDevice device, std::string action,
                            std::string matchingCode, bool allowChat,
                            RemoteAccessOwnerSigning signing, CancellationToken cancellation) const;

    // The owner list in `body`, checked. Throws DecodingFailure or RemoteAccessError.
    static std::vector<RemoteAccessOwnerDevice> decodeDevices(const QByteArray& body);

private:
    // This computer's chat credential from the keychain; throws RemoteAccessSetupFailure when
    // there is none, as on a computer that is not the owner's.
    QCoro::Task<std::string> ownerCredential() const;

    QUrl origin_;
    RemoteAccessDeviceKeychain keychain_;
};

}  // namespace zellori
