// The one request that turns a voice recording into text: the audio goes to the chat host with
// this device's chat credential, and the host answers with the transcript.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/engines/chat_authentication.h"
#include "Zellori/core/engines/engine_error.h"
#include "Zellori/core/voice/recording_limit.h"

namespace zellori {

// The transcript, or why there is none.
using TranscriptionResult = std::variant<QString, EngineError>;

// What a ScribeTranscription takes from its surroundings; the defaults are the app's.
struct ScribeTranscriptionConfiguration {
    // Always the host the credential belongs to: the chat origin override of the engine does not
    // apply, since it would hand the credential to another host.
    QUrl origin = ChatAuthentication::defaultOrigin();
    std::function<QCoro::Task<ChatToken>()> token = &ChatAuthentication::token;
    std::chrono::milliseconds requestTimeout{120'000};
    std::chrono::milliseconds transferTimeout{130'000};
};

class ScribeTranscription {
public:
    static constexpr qsizetype maximumAudioBytes = qsizetype(maximumRecordingBytes);
    static constexpr qsizetype maximumResponseBytes = 1'048'576;

    explicit ScribeTranscription(ScribeTranscriptionConfiguration configuration = {});

    // The request for `audio`, refused when the audio is empty or too large to send.
    std::variant<QNetworkRequest, EngineError> request(const QByteArray& audio,
                                                       const QString& credential) const;
    // Sends `audio` on a session of its own and reads the transcript. Ends with a cancellation
    // error once `cancellation` is cancelled.
    QCoro::Task<TranscriptionResult> transcribe(QByteArray audio,
                                                CancellationToken cancellation) const;

    const QUrl& url() const { return url_; }

private:
    ScribeTranscriptionConfiguration configuration_;
    QUrl url_;
};

}  // namespace zellori
