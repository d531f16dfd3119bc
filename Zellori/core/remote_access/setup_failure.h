// The error of remote access setup: one user-facing text, and the host's status when the host
// refused the request.
#pragma once

#include <exception>
#include <string>

#include <QString>

namespace zellori {

class RemoteAccessSetupFailure : public std::exception {
public:
    // `status` is the HTTP status of the host's refusal, 0 for a failure the app found itself.
    explicit RemoteAccessSetupFailure(QString message, int status = 0)
        : message_(std::move(message)), utf8_(message_.toStdString()), status_(status) {}

    const QString& message() const { return message_; }
    int status() const { return status_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
    int status_;
};

}  // namespace zellori
