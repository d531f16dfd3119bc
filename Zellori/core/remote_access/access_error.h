// The fixed errors of remote access.
#pragma once

#include <exception>

#include <QString>

namespace zellori {

class RemoteAccessError : public std::exception {
public:
    enum class Case { invalidIdentity, invalidResponse, permissionRequired, unavailable, closed };

    explicit RemoteAccessError(Case errorCase) : case_(errorCase) {}

    Case errorCase() const { return case_; }
    // The user-facing text of the case.
    QString description() const;
    const char* what() const noexcept override;

private:
    Case case_;
};

}  // namespace zellori
