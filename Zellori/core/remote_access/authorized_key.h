// This computer's SSH side of remote access: Ed25519 public keys in their one canonical form,
// the SSH server's host key, and the one restricted, loopback-only line per device in the
// user's authorized_keys file, changed without disturbing other lines or losing a concurrent
// change.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zellori::RemoteAccessAuthorizedKey {

inline constexpr char hostKeyPath[] = "/etc/ssh/ssh_host_ed25519_key.pub";

// "ssh-ed25519 <Base64 of the 51-byte key blob>", nothing else. Throws RemoteAccessSetupFailure for
// any other text, a comment after the key included.
std::string canonical(std::string_view text);

// The SSH server's Ed25519 host key, without its comment. Throws RemoteAccessSetupFailure.
std::string hostKey(const std::string& path = hostKeyPath);

// The device's authorized_keys line. Throws RemoteAccessError for an `id` that is not 32 lower-case
// hex characters, RemoteAccessSetupFailure for a key that is not canonical.
std::string line(std::string_view id, std::string_view key);

// Both change home/.ssh/authorized_keys; every failure throws and leaves the file as it was.
// `beforeRename`, for tests, runs after the new file is written and before the old one is read
// again.

// Adds the device's line for `key`. Refuses when a line of the device with another key is there.
void install(std::string_view id, std::string_view key, const std::string& home,
             const std::function<void()>& beforeRename = {});

// Removes every line that ends with the device's comment, whatever key it holds: after this the
// device has no way in through the file.
void remove(std::string_view id, const std::string& home,
            const std::function<void()>& beforeRename = {});

}  // namespace zellori::RemoteAccessAuthorizedKey
