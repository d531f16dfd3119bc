// The other ways remote-access work fails besides its own errors: the network or the system
// below it, a reply that cannot be decoded, and cancelled work; and the text any failure shows.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

namespace zellori {

// A failure reported by the platform (a refused connection, a timeout), with its own text.
class PlatformFailure : public std::exception {
public:
    explicit PlatformFailure(QString description)
        : description_(std::move(description)), utf8_(description_.toStdString()) {}
    const QString& description() const { return description_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString description_;
    std::string utf8_;
};

// A reply that is not the JSON record it should be.
class DecodingFailure : public std::exception {
public:
    const char* what() const noexcept override {
        return "The data couldn’t be read because it isn’t in the correct format.";
    }
};

// `body` as a JSON object; throws DecodingFailure for anything else.
nlohmann::json decodedObject(const QByteArray& body);

// `text` as JSON. Throws RemoteAccessSetupFailure with the parser's description cut before the
// bytes it quotes ("last read"), which may be part of a secret.
nlohmann::json parsedJSON(std::string_view text);

// Work that stopped because it was cancelled; never shown.
class CancellationFailure : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// The user-facing description of `failure`.
QString failureDescription(const std::exception_ptr& failure);
bool isCancellation(const std::exception_ptr& failure);

}  // namespace zellori
