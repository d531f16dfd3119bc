// The secret zellori-host asks of its chat clients.
#include "zellori_host/host_token.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/hex.h"

namespace zellori::host {
namespace {

namespace fs = std::filesystem;

// $XDG_RUNTIME_DIR when it is a folder of this user that no one else may enter; a folder
// another user prepared would let that user read or replace the token.
std::optional<fs::path> privateRuntimeFolder() {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    if (!folder || folder[0] != '/')
        return std::nullopt;
    struct stat status {};
    if (::lstat(folder, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 077) != 0)
        return std::nullopt;
    return fs::path(folder);
}

}  // namespace

HostToken HostToken::read(const fs::path& path) {
    std::string token = readFile(path);
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!token.empty() && blank(token.back()))
        token.pop_back();
    if (token.empty())
        throw std::runtime_error("the token file " + path.string() + " is empty");
    return HostToken(std::move(token));
}

HostToken HostToken::make() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("the secure random source failed; no token was made");
    return HostToken(
        hexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
}

HostToken::HostToken(HostToken&& other) noexcept
    : value_(std::move(other.value_)),
      file_(std::exchange(other.file_, {})),
      folder_(std::exchange(other.folder_, {})) {}

HostToken::~HostToken() {
    std::error_code ignored;
    if (!file_.empty())
        fs::remove(file_, ignored);
    if (!folder_.empty())
        fs::remove(folder_, ignored);
}

fs::path HostToken::publish(std::uint16_t port) {
    fs::path folder;
    if (std::optional<fs::path> runtime = privateRuntimeFolder()) {
        folder = *runtime;
    } else {
        // mkdtemp makes the folder 0700 and fails rather than take one that exists.
        std::string pattern = (fs::temp_directory_path() / "zellori-host-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        folder = folder_ = pattern;
    }
    const fs::path file = folder / ("zellori-host-" + std::to_string(port) + ".token");
    writeFileAtomically(file, value_ + "\n", 0600);
    file_ = file;
    return file;
}

}  // namespace zellori::host
