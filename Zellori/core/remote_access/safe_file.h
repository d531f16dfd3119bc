// Reading and creating the small files that guard access (SSH keys, owner keys) without
// following links and refusing foreign owners, loose permissions and oversized content.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zellori::RemoteAccessSafeFile {

// `folder`, when given, is the folder of `path` already open: the file is opened in it by its
// last name, so that no link anywhere on the path is followed. Messages name `path`.

// The file's bytes, or nothing when it does not exist. Throws RemoteAccessSetupFailure when it
// cannot be opened safely, is not a regular file of `owner` with one link, has group or other write
// bits (with `privateOnly`: any group or other bit), is larger than `limit`, or grows past it.
std::optional<std::string> read(const std::string& path, uid_t owner, std::size_t limit,
                                bool privateOnly, int folder = AT_FDCWD);

// Creates the file, which must not exist yet, with `mode`, writes `data` and flushes it to
// storage. Throws RemoteAccessSetupFailure; a file created before the failure is removed again.
void create(const std::string& path, std::string_view data, mode_t mode, int folder = AT_FDCWD);

}  // namespace zellori::RemoteAccessSafeFile
