// Sends a recording to the chat host's transcription and reads its answer.
#include "Zellori/core/voice/scribe_transcription.h"

#include <utility>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "Zellori/core/async/http_exchange.h"

namespace zellori {
namespace {

// The "text" of a 200 answer.
TranscriptionResult readResult(const QByteArray& body) {
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return CLIEngineError(QStringLiteral("The transcription could not be read: %1.")
                                  .arg(parseError.errorString()));
    // For a document that is not an object, object() is empty and the value undefined, so the
    // lookup may come before the isObject test.
    QJsonValue text = document.object().value(QStringLiteral("text"));
    // Only the type counts: {"text":""} passes and gives an empty transcript, not an error.
    if (!document.isObject() || !text.isString())
        return CLIEngineError(
            QStringLiteral("The transcription could not be read: it has no \"text\"."));
    return text.toString();
}

// Why any other answer failed.
EngineError readFailure(const QByteArray& body) {
    // The body need not be JSON. A parse error gives a null document, which ends in the general
    // message below.
    QJsonDocument document = QJsonDocument::fromJson(body);
    QJsonValue error = document.object().value(QStringLiteral("error"));
    // The host's own words go to the user unchanged, as with {"error":"This device is not
    // approved."}.
    if (document.isObject() && error.isString())
        return CLIEngineError(error.toString());
    return CLIEngineError(QStringLiteral(
        "Cannot reach transcription. Check your Internet connection and device pairing."));
}

}  // namespace

// `url_` is built from `configuration_`, not from the moved-from parameter, so `configuration_`
// must stay declared before it.
ScribeTranscription::ScribeTranscription(ScribeTranscriptionConfiguration configuration)
    : configuration_(std::move(configuration)),
      url_(ChatAuthentication::endpoint(configuration_.origin, QStringLiteral("chat/transcribe"))) {
}

std::variant<QNetworkRequest, EngineError> ScribeTranscription::request(
    const QByteArray& audio, const QString& credential) const {
    // The limit itself is allowed: 26'214'400 bytes pass, 26'214'401 are refused. transcribe calls
    // this before it opens a session, so refused audio is not sent.
    if (audio.isEmpty() || audio.size() > maximumAudioBytes)
        return CLIEngineError(
            QStringLiteral("Recording is empty or too large. Please record a shorter message."));
    QNetworkRequest request(url_);
    // Qt takes milliseconds as an int. The default of 120'000 is below the 130'000 that the
    // exchange gets as its own limit.
    request.setTransferTimeout(static_cast<int>(configuration_.requestTimeout.count()));
    request.setRawHeader("Authorization", "Bearer " + credential.toUtf8());
    request.setRawHeader("Content-Type", "audio/mp4");
    request.setRawHeader("Accept", "application/json");
    return request;
}

QCoro::Task<TranscriptionResult> ScribeTranscription::transcribe(
    QByteArray audio, CancellationToken cancellation) const {
    // Copied: the caller may let this object go while the request runs.
    ScribeTranscriptionConfiguration configuration = configuration_;
    // After the first co_await `this` may be gone, so everything below uses this copy.
    ScribeTranscription self(configuration);
    // The token is dereferenced below, so a null one is replaced by one that nobody cancels.
    if (!cancellation)
        cancellation = Cancellation::create();

    ChatToken token = co_await configuration.token();
    if (auto* error = std::get_if<EngineError>(&token))
        co_return *error;
    // Getting the credential may take a while; a cancellation during that time ends here, before
    // any audio leaves the device.
    if (cancellation->isCancelled())
        co_return cancellationError();

    auto built = self.request(audio, std::get<QString>(token));
    if (auto* error = std::get_if<EngineError>(&built))
        co_return *error;

    // A session for this request alone; the exchange goes first, aborting a transfer still
    // running, then the session.
    std::shared_ptr<QNetworkAccessManager> session = makeEphemeralSession();
    HttpExchange exchange(*session, std::get<QNetworkRequest>(built), "POST", audio,
                          configuration.transferTimeout);
    std::optional<QByteArray> body =
        co_await exchange.readBody(*cancellation, maximumResponseBytes);
    // Tested first, so a cancelled request reports a cancellation whatever else went wrong with
    // it.
    if (!body || cancellation->isCancelled())
        co_return cancellationError();
    if (body->size() > maximumResponseBytes)
        co_return CLIEngineError(QStringLiteral("Transcription response is too large."));
    // Comes before the status, so a broken transfer is reported as such and its body is not read
    // as an answer.
    if (exchange.brokeOff())
        co_return platformError(exchange.transportErrorText());
    if (exchange.status() == 200)
        co_return readResult(*body);
    co_return readFailure(*body);
}

}  // namespace zellori
