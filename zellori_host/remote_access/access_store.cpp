// The names of a device's statuses and the rules for ended grants and account names, shared by
// the stores.
#include "zellori_host/remote_access/access_store.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zellori::host {
namespace {

// Read in both directions, by status and by name. A new status needs a row here and a larger array
// size, or its name would come out as "revoked".
constexpr std::array<std::pair<DeviceStatus, std::string_view>, 5> statusNames{{
    {DeviceStatus::pending, "pending"},
    {DeviceStatus::approved, "approved"},
    {DeviceStatus::active, "active"},
    {DeviceStatus::revoked, "revoked"},
    {DeviceStatus::expired, "expired"},
}};

}  // namespace

const char* deviceStatusName(DeviceStatus status) {
    // The views are made from string literals, so data() ends in a null character and can be
    // returned as a C string.
    for (const auto& [value, name] : statusNames) {
        if (value == status)
            return name.data();
    }
    return "revoked";
}

std::optional<DeviceStatus> parseDeviceStatus(std::string_view name) {
    for (const auto& [value, known] : statusNames) {
        if (known == name)
            return value;
    }
    return std::nullopt;
}

bool hasEnded(DeviceStatus status) {
    return status == DeviceStatus::revoked || status == DeviceStatus::expired;
}

// Ranges are spelled out so that the locale plays no part: "ana-2" passes, while a space, a slash
// or a 65th character fails.
bool isAccountName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

}  // namespace zellori::host
