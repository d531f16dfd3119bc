// The error of remote access setup that the app detects itself: one user-facing text.
#pragma once

#include <exception>
#include <string>

#include <QString>

namespace zellori {

class RemoteAccessSetupFailure : public std::exception {
public:
    explicit RemoteAccessSetupFailure(QString message)
        : message_(std::move(message)), utf8_(message_.toStdString()) {}

    const QString& message() const { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

}  // namespace zellori
