// The relay host's setup interface: a device enrolls, reports and changes its grant; the owner
// lists devices waiting for a decision and approves or revokes them with signed requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "Zellori/core/cancellation.h"
#include "Zellori/core/mac_device_keychain.h"
#include "Zellori/core/mac_local_enrollment.h"

namespace zellori {

// The host's record of a device grant, as every device action answers it.
struct MacEnrollmentReply {
    std::string id;
    std::int64_t version = 0;
    std::string status;  // "pending", "approved", "active", "revoked" or "expired"
    std::string hostKey;
    std::optional<std::string> matchingCode;
    std::optional<std::string> clientPublicKey;
    bool allowChat = false;

    // Throws DecodingFailure for anything but the record.
    static MacEnrollmentReply decode(const QByteArray& body);
};

// One device in the owner's list.
struct MacOwnerDevice {
    std::string id;
    std::string name;
    std::string user;
    std::int64_t version = 0;
    std::string status;
    std::string hostKeyFingerprint;

    bool operator==(const MacOwnerDevice&) const = default;
};

// The owner's signature headers for a decision: given the device id, the action and the exact
// body, the three "x-zellori-owner-" headers. Throws when nothing was signed.
using MacOwnerSigning = std::function<QCoro::Task<std::map<std::string, std::string>>(
    std::string id, std::string action, QByteArray body)>;

class MacSetupAPI {
public:
    using Headers = std::map<std::string, std::string>;

    MacSetupAPI(QUrl origin, MacDeviceKeychain keychain);

    // One request with every check; the body of a 200 reply. Throws MacAccessError for a refused
    // path, token or header name and for an invalid reply, MacSetupFailure for any other status,
    // PlatformFailure below HTTP, CancellationFailure.
    QCoro::Task<QByteArray> exchange(std::string path, QByteArray method,
                                     std::optional<QByteArray> body,
                                     std::optional<std::string> token, Headers headers,
                                     std::shared_ptr<Cancellation> cancellation) const;

    // A device action ("enroll", "status", "activate", "disable") for `enrollment`, with
    // `fields` as its body (none: a GET). The reply is checked against the enrollment.
    QCoro::Task<MacEnrollmentReply> device(MacLocalEnrollment enrollment, std::string action,
                                           std::optional<nlohmann::json> fields,
                                           std::shared_ptr<Cancellation> cancellation) const;

    // The owner's pending list, with this computer's chat credential.
    QCoro::Task<std::vector<MacOwnerDevice>> devices(
        std::shared_ptr<Cancellation> cancellation) const;

    // The owner's decision ("approve" or "revoke"), signed by `signing`.
    QCoro::Task<void> owner(MacOwnerDevice device, std::string action, std::string matchingCode,
                            bool allowChat, MacOwnerSigning signing,
                            std::shared_ptr<Cancellation> cancellation) const;

    // The owner list in `body`, checked. Throws DecodingFailure or MacAccessError.
    static std::vector<MacOwnerDevice> decodeDevices(const QByteArray& body);

private:
    QUrl origin_;
    MacDeviceKeychain keychain_;
};

}  // namespace zellori
