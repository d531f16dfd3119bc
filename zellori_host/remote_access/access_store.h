// Where the host keeps remote access across restarts: the devices with their grants and chat
// permission, and the owner's used nonces. An interface of whole records, so that another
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

    bool operator==(const DeviceRecord&) const = default;
};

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
    // Stores `device` in place of any device with its id.
    virtual void saveDevice(const DeviceRecord& device) = 0;
    virtual void forgetDevices(const std::vector<std::string>& ids) = 0;
    // Records the owner's `nonce`, signed at `signedAt` (Unix milliseconds), and answers true;
    // false when it was recorded already. Nonces signed before `forgetBefore` are forgotten
    // first: their signatures are out of the time window anyway.
    virtual bool useNonce(const std::string& nonce, std::int64_t signedAt,
                          std::int64_t forgetBefore) = 0;
};

}  // namespace zellori::host
