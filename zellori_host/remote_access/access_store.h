// Where the host keeps who may use it across restarts: accounts, devices with their grants and
// chat permission, and the owner's used nonces. An interface of whole records, so that another
// database takes its place with an implementation of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zellori::host {

enum class DeviceStatus { pending, approved, active, revoked, expired };

// The name a device's status has in replies and in the store.
const char* deviceStatusName(DeviceStatus status);
std::optional<DeviceStatus> parseDeviceStatus(std::string_view name);
// Revoked or expired: the grant is over for good.
bool hasEnded(DeviceStatus status);

struct DeviceRecord {
    std::string id;
    // The SHA-256 of the device's secret, in lower-case hex: the secret is a bearer credential,
    // which the host only ever compares, so it never keeps the secret itself.
    std::string secretHash;
    std::string name, user, hostKey, matchingCode, clientKey;
    DeviceStatus status = DeviceStatus::pending;
    std::int64_t version = 1;
    bool allowChat = false;
    // Unix time in milliseconds: the enrollment window runs from it, across restarts too.
    std::int64_t enrolledAt = 0;
    std::uint64_t enrolledOrder = 0;   // the owner's list is oldest first
    std::uint64_t activatedOrder = 0;  // new relay connections go to the latest
    std::uint64_t endedOrder = 0;      // the longest ended are forgotten first
    // The account whose owner approved the device and alone decides on it from then on; empty
    // for a device waiting for approval and for one the host's own owner approved.
    std::string account;

    bool operator==(const DeviceRecord&) const = default;
};

// An account of the host: whoever holds its chat credential runs turns here.
struct AccountRecord {
    std::string name;  // isAccountName()
    // The SHA-256 of the chat credential, in lower-case hex: like a device's secret, the
    // credential is only ever compared, so the host never keeps it.
    std::string credentialHash;
    std::int64_t createdAt = 0;  // Unix time in milliseconds
    // The raw 32 bytes of the Ed25519 key that signs this account's owner's decisions; empty
    // until one is registered. A public key: kept as it is.
    std::string ownerKey;

    bool operator==(const AccountRecord&) const = default;
};

// 1 to 64 of A-Z, a-z, 0-9, '.', '_' and '-': a name that is safe on a command line, in a log
// and in a file name.
bool isAccountName(std::string_view name);

// What became of a change to an account.
enum class AccountChange { done, invalidName, nameTaken, unknownName };

// Thrown when the store cannot be read or written; what was asked did not happen.
class AccessStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each call is atomic and durable once it returns, and safe from any thread.
class AccessStore {
public:
    virtual ~AccessStore() = default;

    // Every stored device, in no particular order.
    virtual std::vector<DeviceRecord> devices() = 0;
    // The stored device with this id, if any.
    virtual std::optional<DeviceRecord> device(const std::string& id) = 0;
    // Stores `device` in place of any device with its id, except that a device whose grant
    // ended (revoked or expired) is never made live again: an ended grant does not start
    // again, so a host's older copy cannot undo an end another process wrote.
    virtual void saveDevice(const DeviceRecord& device) = 0;
    virtual void forgetDevices(const std::vector<std::string>& ids) = 0;
    // Records the owner's `nonce`, signed at `signedAt` (Unix milliseconds), and answers true;
    // false when it was recorded already. Nonces signed before `forgetBefore` are forgotten
    // first: their signatures are out of the time window anyway.
    virtual bool useNonce(const std::string& nonce, std::int64_t signedAt,
                          std::int64_t forgetBefore) = 0;

    // Every account, by name.
    virtual std::vector<AccountRecord> accounts() = 0;
    // Adds `account` unless its name breaks isAccountName() or is taken.
    virtual AccountChange addAccount(const AccountRecord& account) = 0;
    // Removes the account and, in the same change, ends the grant of every device bound to it
    // (revoked, its version one later, ended after every other device): its credential and its
    // devices are refused from the next check on.
    virtual AccountChange removeAccount(const std::string& name) = 0;
    // Sets the account's owner key (32 raw bytes).
    virtual AccountChange setOwnerKey(const std::string& name, const std::string& ownerKey) = 0;
    // The account whose credential has this SHA-256 (lower-case hex), if any.
    virtual std::optional<AccountRecord> accountWithCredential(
        const std::string& credentialHash) = 0;
};

}  // namespace zellori::host
