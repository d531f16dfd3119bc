// The secret zellori-host asks of its chat clients: read from the file the user names, or made
// at start and kept in the user's runtime folder, readable by the user alone, while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zellori::host {

class HostToken {
public:
    // The token in `path` without the white space that ends it; throws std::runtime_error when the
    // file cannot be read or holds none.
    static HostToken read(const std::filesystem::path& path);
    // 32 bytes from the secure random source, as lower-case hexadecimal; throws when there are
    // none. publish() writes it where the user's programs find it.
    static HostToken make();

    HostToken(HostToken&& other) noexcept;
    HostToken& operator=(HostToken&&) = delete;
    // Removes the file publish() wrote, and the folder it made for it.
    ~HostToken();

    const std::string& value() const { return value_; }

    // Writes the token, mode 0600, to "zellori-host-<port>.token" in the user's runtime folder
    // ($XDG_RUNTIME_DIR, or a new private folder in the temporary folder when that is unset or
    // not the user's alone) and returns the file's path; throws std::system_error.
    std::filesystem::path publish(std::uint16_t port);

private:
    explicit HostToken(std::string value) : value_(std::move(value)) {}

    std::string value_;
    std::filesystem::path file_;    // written by publish()
    std::filesystem::path folder_;  // made by publish()
};

}  // namespace zellori::host
