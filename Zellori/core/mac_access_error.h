// The fixed errors of remote access, and the check of its hexadecimal identity texts.
#pragma once

#include <exception>
#include <string_view>

#include <QString>

namespace zellori {

class MacAccessError : public std::exception {
public:
    enum class Case { invalidIdentity, invalidResponse, permissionRequired, unavailable, closed };

    explicit MacAccessError(Case errorCase) : case_(errorCase) {}

    Case errorCase() const { return case_; }
    // The user-facing text of the case.
    QString description() const;
    const char* what() const noexcept override;

private:
    Case case_;
};

// True when `text` is exactly 2·`bytes` characters, each a digit or a lower-case "a" to "f".
bool validHex(std::string_view text, std::size_t bytes);

}  // namespace zellori
