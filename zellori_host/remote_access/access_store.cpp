// The names of a device's statuses, shared by the replies and the stores.
#include "zellori_host/remote_access/access_store.h"

#include <array>
#include <utility>

namespace zellori::host {
namespace {

constexpr std::array<std::pair<DeviceStatus, std::string_view>, 5> statusNames{{
    {DeviceStatus::pending, "pending"},
    {DeviceStatus::approved, "approved"},
    {DeviceStatus::active, "active"},
    {DeviceStatus::revoked, "revoked"},
    {DeviceStatus::expired, "expired"},
}};

}  // namespace

const char* deviceStatusName(DeviceStatus status) {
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

}  // namespace zellori::host
