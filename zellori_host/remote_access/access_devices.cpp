// The devices enrolled for remote access and the life of each grant.
#include "zellori_host/remote_access/access_devices.h"

#include <openssl/rand.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "common/json_members.h"
#include "common/same_secret.h"
#include "common/sha256.h"
#include "common/ssh_public_key.h"
#include "common/unicode_text.h"
#include "zellori_host/remote_access/memory_access_store.h"

namespace zellori::host {
namespace {

using nlohmann::json;

// Keeps enrolled devices in a map backed by a store and moves each through pending, approved and
// active to revoked or expired. A device enrolls and polls with its own secret, an owner approves
// it with the matching code, and the device then activates the grant. The methods from enroll() on
// take mutex_ before they touch the map, and the helpers above them rely on that lock. Decisions
// are made on a copy that commit() saves before memory changes. Lookups first apply lateness and
// endings recorded in the store, so a decision never rests on a grant known to be over.
HostReply refuse(int status, const std::string& message) {
    return {status, json{{"error", message}}};
}

// Whether `given` is the secret whose hash a device keeps.
bool isSecretOf(const std::string& given, const DeviceRecord& device) {
    return sameSecret(sha256Hex(given), device.secretHash);
}

// Only a line equal to its own canonical form passes. One key thus has one spelling, and enroll()
// and activate() can compare host keys as plain strings.
bool isCanonicalKey(const std::string& line) {
    return canonicalSSHPublicKey(line) == line;
}

// 40 bits from the secure random source as 10 upper-case hexadecimal digits.
std::optional<std::string> newMatchingCode() {
    unsigned char bytes[5];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return std::nullopt;
    static const char digits[] = "0123456789ABCDEF";
    std::string code;
    // Each byte gives two digits, high half first: 0xA3 becomes "A3", so five bytes make ten
    // digits.
    for (unsigned char byte : bytes) {
        code += digits[byte >> 4];
        code += digits[byte & 0xF];
    }
    return code;
}

// The body's "expectedVersion" when it is a positive integer.
std::optional<std::int64_t> expectedVersion(const json& body) {
    auto found = body.find("expectedVersion");
    if (found == body.end() || !found->is_number_integer())
        return std::nullopt;
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so
    // each kind has its own range check. Above 9223372036854775807 the cast below would wrap to a
    // negative version.
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(value);
    }
    auto value = found->get<std::int64_t>();
    return value > 0 ? std::optional(value) : std::nullopt;
}

const char notSaved[] = "The host could not save the device's grant; nothing changed.";

HostReply storeFailure(const AccessStoreError& error) {
    std::cerr << "zellori-host: the access store failed: " << error.what() << "\n";
    return refuse(503, notSaved);
}

const char otherAccount[] =
    "This device belongs to another owner: only the owner who approved it decides on it.";

// Whether the owner of `account` may decide on `device`: a device never approved is nobody's
// yet (the matching code shown on it guards its approval); an approved one is its approver's.
bool mayDecide(const DeviceRecord& device, const std::string& account) {
    // approve() sets clientKey and revoking leaves it in place, so an ended grant still belongs to
    // the account that approved it.
    return device.clientKey.empty() || device.account == account;
}

const char staleVersion[] = "The device's grant changed since it was last read; read it again.";

// Refuses a body whose "expectedVersion" is missing, malformed or not the current version.
std::optional<HostReply> versionRefusal(const json& body, std::int64_t current) {
    // Guards against decisions on outdated data: if two callers both read version 3 and one change
    // goes through, the record is at 4 and the other caller gets 409 instead of overwriting it.
    auto expected = expectedVersion(body);
    if (!expected)
        return refuse(400, "\"expectedVersion\" must be a positive integer.");
    if (*expected != current)
        return refuse(409, staleVersion);
    return std::nullopt;
}

}  // namespace

// The form OpenSSH prints: base64 of the SHA-256 digest without padding. `key` is the decoded key
// blob, not the text line; hostKeyFingerprint() does that decoding.
std::string keyFingerprint(const std::string& key) {
    std::string digest = encodeBase64(sha256(key));
    while (!digest.empty() && digest.back() == '=')
        digest.pop_back();
    return "SHA256:" + digest;
}

std::string hostKeyFingerprint(const std::string& keyLine) {
    std::istringstream words(keyLine);
    std::string type, encoded;
    words >> type >> encoded;
    std::optional<std::string> blob = decodeBase64(encoded);
    // An empty result means the line had no type or its second word was not base64.
    if (type.empty() || !blob)
        return "";
    return keyFingerprint(*blob);
}

RemoteAccessDevices::RemoteAccessDevices(std::chrono::milliseconds enrollmentWindow,
                                         std::shared_ptr<AccessStore> store, Clock clock,
                                         GrantEnded grantEnded)
    : enrollmentWindow_(enrollmentWindow),
      store_(store ? std::move(store) : std::make_shared<MemoryAccessStore>()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      grantEnded_(std::move(grantEnded)) {
    // The order counter is not stored by itself, so it is rebuilt to lie above every order number
    // in use. With stored orders 4, 7 and 9 it restarts at 10; a lower start would make new events
    // sort before old ones.
    for (DeviceRecord& device : store_->devices()) {
        nextOrder_ = std::max({nextOrder_, device.enrolledOrder + 1, device.activatedOrder + 1,
                               device.endedOrder + 1});
        std::string id = device.id;
        devices_.emplace(std::move(id), std::move(device));
    }
}

// Wall-clock time, because enrolledAt is saved and compared again after a restart, when a steady
// clock's readings would mean nothing.
std::int64_t RemoteAccessDevices::nowMilliseconds() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(clock_().time_since_epoch()).count();
}

// The device's own view of its grant. The matching code appears only while approval is pending,
// the client key only while the grant is approved or active; an ended record carries neither.
json RemoteAccessDevices::record(const Device& device) {
    json reply = {{"id", device.id},
                  {"version", device.version},
                  {"status", deviceStatusName(device.status)},
                  {"hostKey", device.hostKey},
                  {"allowChat", device.allowChat}};
    if (device.status == DeviceStatus::pending)
        reply["matchingCode"] = device.matchingCode;
    if (device.status == DeviceStatus::approved || device.status == DeviceStatus::active)
        reply["clientPublicKey"] = device.clientKey;
    return reply;
}

// Saving comes first: when the store fails, `device` keeps its old state and version, so the
// caller can retry with the same expectedVersion. `updated` must be a changed copy, never the map
// entry itself.
HostReply RemoteAccessDevices::commit(Device& device, Device updated) {
    try {
        store_->saveDevice(updated);
    } catch (const AccessStoreError& error) {
        return storeFailure(error);
    }
    device = std::move(updated);
    return {200, record(device)};
}

// Every status change goes through here so that the version always moves with it. Ending a grant
// also takes an order number, which forgetEnded() uses to find the oldest.
void RemoteAccessDevices::change(Device& device, DeviceStatus status) {
    device.status = status;
    ++device.version;
    if (status == DeviceStatus::revoked || status == DeviceStatus::expired)
        device.endedOrder = nextOrder_++;
}

std::optional<HostReply> RemoteAccessDevices::forgetEnded() {
    std::vector<std::map<std::string, Device>::iterator> ended;
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->second.status == DeviceStatus::revoked ||
            it->second.status == DeviceStatus::expired) {
            ended.push_back(it);
        }
    }
    // Room is made for one more ended record, so nothing happens while fewer than maxEnded are
    // kept.
    if (ended.size() < maxEnded)
        return std::nullopt;
    std::sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) {
        return a->second.endedOrder < b->second.endedOrder;
    });
    // Keeps only the oldest surplus in the list. With a maxEnded of 3 and four ended records, 4 -
    // 3 + 1 = 2 are forgotten and two stay.
    ended.resize(ended.size() - maxEnded + 1);
    std::vector<std::string> ids;
    for (const auto& it : ended)
        ids.push_back(it->first);
    // The store forgets first; if it fails, the map still holds all the records. Erasing one map
    // entry leaves the iterators to the others valid.
    try {
        store_->forgetDevices(ids);
    } catch (const AccessStoreError& error) {
        return storeFailure(error);
    }
    for (const auto& it : ended)
        devices_.erase(it);
    return std::nullopt;
}

// A device enrolled at 1,000,000 ms with a window of 600,000 ms expires at exactly 1,600,000. The
// change is made in memory only; a record loaded again as pending meets the same test again.
void RemoteAccessDevices::expireIfLate(Device& device) {
    if (device.status == DeviceStatus::pending &&
        nowMilliseconds() - device.enrolledAt >= enrollmentWindow_.count())
        change(device, DeviceStatus::expired);
}

// Picks up an ending that was written to the store by other means than this object. Only endings
// are taken over; a record that is missing, still running or unreadable leaves the device as it
// is. Devices without an account are not looked up.
void RemoteAccessDevices::followStore(Device& device) {
    if (device.account.empty() || hasEnded(device.status))
        return;
    std::optional<DeviceRecord> stored;
    try {
        stored = store_->device(device.id);
    } catch (const AccessStoreError& error) {
        // Kept as it is: a store that cannot be read ends no grant.
        std::cerr << "zellori-host: the access store failed: " << error.what() << "\n";
        return;
    }
    if (!stored || !hasEnded(stored->status))
        return;
    // The ending may carry an order number this object did not give out, so the counter moves past
    // it.
    nextOrder_ = std::max(nextOrder_, stored->endedOrder + 1);
    device = std::move(*stored);
    // Runs with mutex_ held by the caller, and once per ending, since an ended device returns
    // early above. Endings made through disable() and revoke() do not come this way.
    if (grantEnded_)
        grantEnded_(device.id);
}

// The pointer refers to the map entry and is good only while the caller holds mutex_. The device
// may have ended during this very call, so callers test its status afterwards.
RemoteAccessDevices::Device* RemoteAccessDevices::find(const std::string& id) {
    auto found = devices_.find(id);
    if (found == devices_.end())
        return nullptr;
    expireIfLate(found->second);
    followStore(found->second);
    return &found->second;
}

// Returns null exactly when `refusal` has been filled in; otherwise `refusal` is untouched.
RemoteAccessDevices::Device* RemoteAccessDevices::authenticated(const std::string& id,
                                                                const std::string& bearer,
                                                                HostReply& refusal) {
    Device* device = find(id);
    if (!device) {
        refusal = refuse(404, "No device is enrolled with this id.");
    } else if (!isSecretOf(bearer, *device)) {
        refusal = refuse(401, "Send this device's secret as its bearer token.");
        device = nullptr;
    }
    return device;
}

HostReply RemoteAccessDevices::enroll(const std::string& bearer, const json& body) {
    auto id = stringMember(body, "id");
    auto secret = stringMember(body, "secret");
    auto hostKey = stringMember(body, "hostKey");
    auto name = stringMember(body, "name");
    auto user = stringMember(body, "user");
    if (!id || !isHexLower(*id, 16))
        return refuse(400, "\"id\" must be 32 lower-case hexadecimal characters.");
    if (!secret || !isHexLower(*secret, 32))
        return refuse(400, "\"secret\" must be 64 lower-case hexadecimal characters.");
    if (!sameSecret(bearer, *secret))
        return refuse(401, "Send this device's secret as its bearer token.");
    if (!hostKey || !isCanonicalKey(*hostKey))
        return refuse(400, "\"hostKey\" must be an Ed25519 SSH public key line without comment.");
    if (!name || scalarCount(*name) > 100)
        return refuse(400, "\"name\" must be text of at most 100 characters.");
    if (!user || scalarCount(*user) > 64)
        return refuse(400, "\"user\" must be text of at most 64 characters.");

    // The checks above read only the request, so malformed bodies are refused without waiting for
    // the lock.
    std::lock_guard lock(mutex_);
    if (Device* device = find(*id)) {
        // The same identity again is how a device resumes after a restart.
        if (!isSecretOf(*secret, *device))
            return refuse(403, "This device id is enrolled with another secret.");
        if (device->hostKey != *hostKey)
            return refuse(409, "This device is enrolled with another host key.");
        // The record is returned whatever its status, so a revoked or expired device learns that
        // here and is not enrolled afresh under the same id.
        return {200, record(*device)};
    }
    std::size_t listed = 0;
    for (auto& [_, device] : devices_) {
        // Late devices are expired before counting, so abandoned enrollments do not use up the
        // places.
        expireIfLate(device);
        listed += device.status == DeviceStatus::pending ||
                  device.status == DeviceStatus::approved || device.status == DeviceStatus::active;
    }
    if (listed >= maxListed)
        return refuse(503, "Too many devices are waiting for a decision or in use.");
    // Comes after the limit check, so an enrollment refused for lack of room forgets nothing, and
    // after the loop, so devices that just expired count as ended.
    if (auto failed = forgetEnded())
        return *failed;
    std::optional<std::string> code = newMatchingCode();
    if (!code)
        return refuse(503, "The secure random source failed; nothing was enrolled.");

    Device device;
    device.id = *id;
    device.secretHash = sha256Hex(*secret);
    device.name = *name;
    device.user = *user;
    device.hostKey = *hostKey;
    device.matchingCode = *code;
    device.enrolledAt = nowMilliseconds();
    // A failed save leaves a gap in the numbers, which does no harm: only their order is used.
    device.enrolledOrder = nextOrder_++;
    try {
        store_->saveDevice(device);
    } catch (const AccessStoreError& error) {
        return storeFailure(error);
    }
    return {200, record(devices_.emplace(*id, std::move(device)).first->second)};
}

HostReply RemoteAccessDevices::status(const std::string& id, const std::string& bearer) {
    std::lock_guard lock(mutex_);
    HostReply refusal;
    Device* device = authenticated(id, bearer, refusal);
    return device ? HostReply{200, record(*device)} : refusal;
}

HostReply RemoteAccessDevices::activate(const std::string& id, const std::string& bearer,
                                        const json& body) {
    std::lock_guard lock(mutex_);
    HostReply refusal;
    Device* device = authenticated(id, bearer, refusal);
    if (!device)
        return refusal;
    auto hostKey = stringMember(body, "hostKey");
    if (!hostKey)
        return refuse(400, "\"hostKey\" must be text.");
    // The version is checked before the status, so a caller with an old view is told to read again
    // rather than that the step is not allowed.
    if (auto stale = versionRefusal(body, device->version))
        return *stale;
    if (device->status != DeviceStatus::approved)
        return refuse(409, "Only a device the owner approved can be activated.");
    if (*hostKey != device->hostKey)
        return refuse(409, "The host key differs from the one enrolled.");
    Device updated = *device;
    change(updated, DeviceStatus::active);
    // Lets activeDevice() tell which of several active devices was activated last.
    updated.activatedOrder = nextOrder_++;
    return commit(*device, std::move(updated));
}

HostReply RemoteAccessDevices::disable(const std::string& id, const std::string& bearer,
                                       const json& body) {
    std::lock_guard lock(mutex_);
    HostReply refusal;
    Device* device = authenticated(id, bearer, refusal);
    if (!device)
        return refusal;
    if (auto stale = versionRefusal(body, device->version))
        return *stale;
    // Repeating the call with the current version succeeds without a new version. An expired
    // device is not covered here: it goes on to become revoked.
    if (device->status == DeviceStatus::revoked)
        return {200, record(*device)};
    Device updated = *device;
    change(updated, DeviceStatus::revoked);
    return commit(*device, std::move(updated));
}

json RemoteAccessDevices::ownerList(const std::string& account) {
    std::lock_guard lock(mutex_);
    std::vector<const Device*> listed;
    for (auto& [_, device] : devices_) {
        expireIfLate(device);
        followStore(device);
        // Pending devices are listed for every account, since none owns them yet; approved and
        // active ones only for their approver. The matching code is left out of the list, so the
        // owner has to get it from the device.
        if (device.status == DeviceStatus::pending ||
            ((device.status == DeviceStatus::approved || device.status == DeviceStatus::active) &&
             device.account == account)) {
            listed.push_back(&device);
        }
    }
    std::sort(listed.begin(), listed.end(),
              [](const Device* a, const Device* b) { return a->enrolledOrder < b->enrolledOrder; });
    json devices = json::array();
    for (const Device* device : listed) {
        devices.push_back({{"id", device->id},
                           {"name", device->name},
                           {"user", device->user},
                           {"version", device->version},
                           {"status", deviceStatusName(device->status)},
                           {"hostKeyFingerprint", hostKeyFingerprint(device->hostKey)}});
    }
    return {{"devices", devices}};
}

HostReply RemoteAccessDevices::approve(const std::string& id, const json& body,
                                       const std::string& clientKey, const std::string& account) {
    std::lock_guard lock(mutex_);
    Device* device = find(id);
    if (!device)
        return refuse(404, "No device is enrolled with this id.");
    if (!mayDecide(*device, account))
        return refuse(403, otherAccount);
    auto code = stringMember(body, "matchingCode");
    auto allowChat = body.find("allowChat");
    if (!code || allowChat == body.end() || !allowChat->is_boolean())
        return refuse(400, "Approval needs \"matchingCode\" text and \"allowChat\" true or false.");
    if (auto stale = versionRefusal(body, device->version))
        return *stale;
    if (device->status != DeviceStatus::pending)
        return refuse(409, "Only a device waiting for approval can be approved.");
    if (!sameSecret(*code, device->matchingCode))
        return refuse(403, "The matching code is not the one shown on the device.");
    // clientKey must not be empty: mayDecide() takes an empty one as never approved and would let
    // any account decide on the device.
    Device updated = *device;
    change(updated, DeviceStatus::approved);
    updated.allowChat = allowChat->get<bool>();
    updated.clientKey = clientKey;
    updated.account = account;
    return commit(*device, std::move(updated));
}

HostReply RemoteAccessDevices::revoke(const std::string& id, const json& body,
                                      const std::string& account) {
    std::lock_guard lock(mutex_);
    Device* device = find(id);
    if (!device)
        return refuse(404, "No device is enrolled with this id.");
    if (!mayDecide(*device, account))
        return refuse(403, otherAccount);
    // Any account's owner sees a device waiting, so declining one is not theirs: it would let
    // one account turn away what another is enrolling.
    if (!account.empty() && device->status == DeviceStatus::pending)
        return refuse(403,
                      "A device waiting for approval is declined by the host's owner, or when "
                      "its enrollment window ends.");
    if (auto stale = versionRefusal(body, device->version))
        return *stale;
    // Unlike disable(), a second revoke is refused rather than answered with the record.
    if (device->status == DeviceStatus::revoked || device->status == DeviceStatus::expired)
        return refuse(409, "This device's grant has already ended.");
    Device updated = *device;
    change(updated, DeviceStatus::revoked);
    return commit(*device, std::move(updated));
}

// An approved device that has not called activate() gets notActive, as does one whose grant has
// ended.
RemoteAccessDevices::Access RemoteAccessDevices::relayAccess(const std::string& id,
                                                             const std::string& bearer) {
    std::lock_guard lock(mutex_);
    Device* device = find(id);
    if (!device)
        return Access::unknownDevice;
    if (!isSecretOf(bearer, *device))
        return Access::wrongSecret;
    return device->status == DeviceStatus::active ? Access::active : Access::notActive;
}

std::optional<std::string> RemoteAccessDevices::chatAccount(const std::string& bearer) {
    std::lock_guard lock(mutex_);
    Device* matched = nullptr;
    const std::string given = sha256Hex(bearer);
    // Every device is compared, so the time taken does not tell which one matched.
    for (auto& [_, device] : devices_) {
        // The given secret is hashed once and compared with the stored hashes; no plain secret is
        // kept to compare with.
        if (sameSecret(given, device.secretHash) && device.status == DeviceStatus::active &&
            device.allowChat)
            matched = &device;
    }
    if (!matched)
        return std::nullopt;
    // The store is asked only about the match, not about every device. Its answer may end the
    // grant, so the status is tested again before the account is given out.
    followStore(*matched);
    if (matched->status != DeviceStatus::active || !matched->allowChat)
        return std::nullopt;
    // The account may be an empty string, which still means the secret was accepted; only nullopt
    // is a refusal.
    return matched->account;
}

std::optional<std::string> RemoteAccessDevices::activeDevice() {
    std::lock_guard lock(mutex_);
    const Device* latest = nullptr;
    for (auto& [_, device] : devices_) {
        // Must precede the status test, or a grant already ended in the store could be chosen over
        // one still active.
        followStore(device);
        if (device.status == DeviceStatus::active &&
            (!latest || device.activatedOrder > latest->activatedOrder)) {
            latest = &device;
        }
    }
    return latest ? std::optional(latest->id) : std::nullopt;
}

}  // namespace zellori::host
