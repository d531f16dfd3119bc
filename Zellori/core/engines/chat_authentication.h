// The chat host this build talks to and this device's chat credential, which the owner's device
// pairing saved in the keyring or, in a packaged build, the token of the user's own zellori-host;
// requests to the chat host carry it as a bearer token.
#pragma once

#include <variant>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include "Zellori/core/engines/engine_error.h"

namespace zellori {

// The credential (64 lower-case hexadecimal characters), or why it cannot be used.
using ChatToken = std::variant<QString, EngineError>;

// Why a token file could not be read: the system's error number (0 when the path is not a plain
// file) and its text.
struct TokenFileError {
    int error = 0;
    QString text;
};

// What the token file at `path` holds, without surrounding white space; empty when the file is
// larger than a token file ever is. Only a plain file is read, so a pipe is never waited on; a
// link is followed only with `followLinks`.
std::variant<QByteArray, TokenFileError> readTokenFile(const QByteArray& path, bool followLinks);

class ChatAuthentication {
public:
    // The keyring item's service; its account is the host name of the default origin.
    static constexpr char credentialService[] = "com.brannoc.zellori.chat-device";

    // The chat-and-relay host of this build.
    static QUrl defaultOrigin();
    // `path` (relative, such as "chat/turn") under the host at `origin`, whose own path it keeps.
    static QUrl endpoint(QUrl origin, const QString& path);
    // Reads the credential without blocking the calling thread: the local host's token when the
    // build's chat host is the user's own zellori-host, else the keyring's credential.
    static QCoro::Task<ChatToken> token();
    // The token the user's own zellori-host on loopback `port` keeps while it runs in
    // $XDG_RUNTIME_DIR/zellori-host-<port>.token, or why there is none to send.
    static ChatToken localHostToken(quint16 port);
};

}  // namespace zellori
