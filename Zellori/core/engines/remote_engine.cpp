// The remote chat-host engine: the turn request, its retries while the host is busy with the
// chat, and the reading of the record stream as it arrives.
#include "Zellori/core/engines/remote_engine.h"

#include <algorithm>
#include <utility>

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QSettings>
#include <nlohmann/json.hpp>

#include "Zellori/core/async/http_exchange.h"
#include "Zellori/core/engines/engine_output_parser.h"
#include "common/json_members.h"

namespace zellori {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The host answers 409 while another turn of the same chat is still finishing there.
constexpr int maximumRetries = 40;
// Forty waits of 250 ms add up to 10 seconds, plus the time of the requests themselves, of which
// there are at most 41.
constexpr auto retryDelay = 250ms;
// Equal to 20 × 1,048,576. It bounds one record without its line feed, not the whole response.
constexpr qsizetype maximumLineBytes = 20'971'520;
constexpr qsizetype maximumErrorBodyBytes = 8192;
// The most taken in one read, so cancellation is looked at again at least once per 64 KiB.
constexpr qsizetype readChunkBytes = 65'536;

QString cannotReachText() {
    return QStringLiteral(
        "Cannot reach the chat host. Check your Internet connection and device pairing.");
}

// ZELLORI_CHAT_ORIGIN when it is set and parses.
std::optional<QUrl> environmentOrigin() {
    QString override = qEnvironmentVariable("ZELLORI_CHAT_ORIGIN");
    if (override.isEmpty())
        return std::nullopt;
    QUrl url(override, QUrl::StrictMode);
    // A bare name such as `example.org` is a valid relative URL with no scheme or host, so
    // validity alone is not enough.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// The caller's origin comes first, then the environment, then the default.
QUrl resolveOrigin(std::optional<QUrl> origin, const QUrl& defaultOrigin) {
    if (origin)
        return *origin;
    return environmentOrigin().value_or(defaultOrigin);
}

// Other values, such as the `default` that `storedReasoningEffort` falls back to, are left out of
// the request.
bool isSentReasoningEffort(const QString& effort) {
    return effort == QLatin1String("low") || effort == QLatin1String("medium") ||
           effort == QLatin1String("high") || effort == QLatin1String("xhigh");
}

// Everything one turn needs, copied out of the engine: the turn never touches the engine, so an
// engine released while its turn runs leaves nothing dangling.
struct Turn {
    EngineKind kind;
    QUuid threadId;
    QUrl origin;
    // Shared, so the network manager outlives `shutdown` for as long as a turn still uses it. Null
    // for a turn sent after `shutdown`.
    std::shared_ptr<QNetworkAccessManager> session;
    RemoteEngineConfiguration configuration;
    QString prompt;
    QString reasoningEffort;
    // The turn holds an owning reference while the engine and the stream's termination handler
    // hold weak ones, so those expire once the turn is over.
    CancellationToken cancellation;
};

QByteArray requestBody(const Turn& turn) {
    json body = json::object();
    body["engine"] = rawValue(turn.kind).toStdString();
    body["threadId"] = lowercaseUUID(turn.threadId).toStdString();
    body["text"] = turn.prompt.toStdString();
    if (turn.kind == EngineKind::codex && isSentReasoningEffort(turn.reasoningEffort))
        body["reasoningEffort"] = turn.reasoningEffort.toStdString();
    return QByteArray::fromStdString(body.dump());
}

// A body that is not JSON, such as an HTML error page, or one without an `error` string gives the
// general text.
EngineError failureFromBody(const QByteArray& body) {
    json object = json::parse(body.begin(), body.end(), nullptr, false);
    if (std::optional<std::string> error = stringMember(object, "error"))
        return CLIEngineError(QString::fromStdString(*error));
    return CLIEngineError(cannotReachText());
}

// The 200 body: records are read and delivered line by line as their line feeds arrive.
QCoro::Task<std::optional<EngineError>> readRecords(HttpExchange& exchange, const Turn& turn,
                                                    EngineEventSink& sink) {
    QNetworkReply* reply = exchange.reply();
    Cancellation& cancellation = *turn.cancellation;
    // Lives across reads, because a record may be split over chunks. For a chunk `ab\ncd`, `ab`
    // completes a record and `cd` waits here for the rest.
    QByteArray line;
    for (;;) {
        if (cancellation.isCancelled())
            co_return cancellationError();
        // Buffered bytes are used up before the end of the reply is considered; the other way
        // round, the last records of a finished reply would be lost.
        if (reply->bytesAvailable() > 0) {
            QByteArray chunk = reply->read(readChunkBytes);
            qsizetype from = 0;
            while (from < chunk.size()) {
                qsizetype feed = chunk.indexOf('\n', from);
                qsizetype end = feed < 0 ? chunk.size() : feed;
                line.append(chunk.constData() + from, end - from);
                // Checked after each piece and not only at a line feed, so a line that never ends
                // cannot grow the buffer by more than one chunk past the limit.
                if (line.size() > maximumLineBytes)
                    co_return CLIEngineError(
                        QStringLiteral("Chat host sent an oversized response."));
                if (feed < 0)
                    break;
                from = feed + 1;
                if (line.isEmpty())
                    continue;
                auto read = readRemoteRecord(line, turn.kind);
                line.clear();
                if (auto* error = std::get_if<EngineError>(&read))
                    co_return *error;
                RemoteRecord& record = std::get<RemoteRecord>(read);
                // The record's events go out before its error or end is looked at, so nothing it
                // carries is dropped.
                for (EngineEvent& event : record.events)
                    sink.yield(std::move(event));
                if (record.error)
                    co_return CLIEngineError(*record.error);
                // The `done` record is the only normal end. Whatever follows it is not read, and
                // the connection need not close first.
                if (record.done)
                    co_return std::nullopt;
            }
        } else if (reply->isFinished()) {
            // Getting here means that no `done` came, so even a cleanly closed reply is an error.
            // A last line without a line feed is not read as a record.
            if (exchange.brokeOff())
                co_return platformError(exchange.transportErrorText());
            co_return CLIEngineError(QStringLiteral(
                "Connection to chat host ended before completion. The message was not retried."));
        } else {
            // Nothing is buffered and the reply is still open. After waking, the loop checks
            // everything again and does not rely on what woke it.
            co_await ReplyActivity(reply, &cancellation);
        }
    }
}

// The sink is used only after a 200 answer, and from there on the request is never repeated.
// Retries therefore cannot deliver an event twice.
QCoro::Task<std::optional<EngineError>> performTurn(const Turn& turn, EngineEventSink& sink) {
    Cancellation& cancellation = *turn.cancellation;
    // Must stay ahead of the use of `turn.session`: a turn sent after `shutdown` has a null
    // session, and `send` has already cancelled it.
    if (cancellation.isCancelled())
        co_return cancellationError();

    QNetworkRequest request(ChatAuthentication::endpoint(turn.origin, QStringLiteral("chat/turn")));
    // Qt restarts this timer whenever data moves, so it limits silence and not the length of the
    // turn. The limit passed to `HttpExchange` is a separate one.
    request.setTransferTimeout(static_cast<int>(turn.configuration.idleTimeout.count()));
    // A redirect answer is the answer: a redirect could carry the credential to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "application/x-ndjson");
    // The default host's token is requested only when the origin matches exactly. Any other origin
    // gets the token `hostToken` has for it, or a request without an `Authorization` header.
    if (turn.origin == turn.configuration.defaultOrigin) {
        ChatToken token = co_await turn.configuration.token();
        // The turn may have been stopped while the token was being fetched.
        if (cancellation.isCancelled())
            co_return cancellationError();
        if (auto* error = std::get_if<EngineError>(&token))
            co_return *error;
        request.setRawHeader("Authorization", "Bearer " + std::get<QString>(token).toUtf8());
    } else if (std::optional<ChatToken> token = turn.configuration.hostToken(turn.origin)) {
        if (auto* error = std::get_if<EngineError>(&*token))
            co_return *error;
        request.setRawHeader("Authorization", "Bearer " + std::get<QString>(*token).toUtf8());
    }
    const QByteArray body = requestBody(turn);

    // Each try gets its own exchange, with the same request and body.
    for (int retries = 0;; ++retries) {
        HttpExchange exchange(*turn.session, request, "POST", body,
                              turn.configuration.transferTimeout);
        co_await exchange.waitForHead(cancellation);
        // Cancellation also ends the wait for the head, so it is checked before a missing status
        // is taken for a network failure.
        if (cancellation.isCancelled())
            co_return cancellationError();
        std::optional<int> status = exchange.status();
        if (!status) {
            if (exchange.brokeOff())
                co_return platformError(exchange.transportErrorText());
            co_return CLIEngineError(cannotReachText());
        }
        if (*status == 200)
            co_return co_await readRecords(exchange, turn, sink);

        std::optional<QByteArray> answer =
            co_await exchange.readBody(cancellation, maximumErrorBodyBytes);
        if (!answer)
            co_return cancellationError();
        // Only 409 is tried again. The 409 that answers the last allowed retry is reported with
        // the text of its own body.
        if (*status != 409 || retries == maximumRetries)
            co_return failureFromBody(*answer);
        if (!co_await sleepUnlessCancelled(turn.cancellation, retryDelay))
            co_return cancellationError();
    }
}

// The parameters are taken by value so that they live in the coroutine's frame; `send` returns
// long before the turn is over.
QCoro::Task<void> runTurn(Turn turn, EngineEventSink sink, QFuture<void> previous,
                          QPromise<void> ended) {
    // Turns of one engine run one after another, in the order they were sent. A cancelled one also
    // waits here, so it cannot end ahead of those before it.
    co_await previous;
    std::optional<EngineError> failure = co_await performTurn(turn, sink);
    // A stopped turn, or one whose consumer left, shows no error.
    if (turn.cancellation->isCancelled() || (failure && failure->isCancellation()))
        failure.reset();
    // The stream is ended before `ended`, so the consumer's turn is closed by the time the next
    // one is let go.
    sink.finish(std::move(failure));
    ended.finish();
}

}  // namespace

// The token belongs to the host named in the environment, and any other origin gets nothing.
// Nothing means "no token here", whereas an unreadable or unusable file is an error that ends the
// turn.
std::optional<ChatToken> ownChatHostToken(const QUrl& origin) {
    const QString path = qEnvironmentVariable("ZELLORI_CHAT_TOKEN_FILE");
    if (path.isEmpty() || environmentOrigin() != origin)
        return std::nullopt;
    // The user named this file: a link to it is followed.
    const std::variant<QByteArray, TokenFileError> read = readTokenFile(path.toLocal8Bit(), true);
    if (const auto* error = std::get_if<TokenFileError>(&read))
        return CLIEngineError(
            QStringLiteral("Cannot read the chat host's token file %1: %2").arg(path, error->text));
    const QByteArray& token = std::get<QByteArray>(read);
    // The token goes into a header line: only visible ASCII characters can.
    const bool visible =
        std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7f'; });
    if (token.isEmpty() || !visible)
        return CLIEngineError(
            QStringLiteral("The chat host's token file %1 holds no token.").arg(path));
    return QString::fromLatin1(token);
}

// Returns the setting as it was saved, without checking it against the known efforts.
QString storedReasoningEffort() {
    return QSettings()
        .value(QStringLiteral("codexReasoningEffort"), QStringLiteral("default"))
        .toString();
}

// Separates three cases: a line that cannot be used is an `EngineError`, a failure reported by the
// host is a record with `error` set, and a record with nothing to show comes back empty.
std::variant<RemoteRecord, EngineError> readRemoteRecord(const QByteArray& line, EngineKind kind) {
    json object;
    try {
        object = json::parse(line.begin(), line.end());
    } catch (const json::parse_error& error) {
        return platformError(QString::fromUtf8(error.what()));
    }
    // The iterator may be dereferenced only after the checks below, which run from left to right:
    // object, then key found, then string.
    auto type = object.is_object() ? object.find("type") : object.end();
    if (!object.is_object() || type == object.end() || !type->is_string())
        return CLIEngineError(QStringLiteral("Invalid chat-host response."));

    // Returns a copy, or an empty object when `data` is absent. An empty object has no type and no
    // page members, so it leads to no events rather than an error.
    auto data = [&object] {
        auto found = object.find("data");
        return found == object.end() ? json::object() : *found;
    };
    const std::string& name = type->get_ref<const std::string&>();
    RemoteRecord record;
    // Only the events are kept. The parser's error and page flag are not used, as errors and pages
    // have record names of their own here.
    if (name == "provider") {
        // The same reading as of the line written out compactly, without writing it out.
        record.events = EngineOutputParser::parseValue(data(), kind).events;
    } else if (name == "page") {
        // `page` takes text and applies its size limit to it, so the value is written out again. A
        // page it rejects is skipped without ending the turn.
        if (auto page = EngineOutputParser::page(data().dump()))
            record.events.push_back(PageChange{std::move(*page)});
    } else if (name == "error") {
        auto message = object.find("message");
        record.error = message != object.end() && message->is_string()
                           ? QString::fromStdString(message->get<std::string>())
                           : QStringLiteral("Remote provider failed.");
    } else if (name == "done") {
        // A `heartbeat` matches none of the branches and returns the empty record, so
        // `readRecords` simply goes on. An unknown name ends the turn.
        record.done = true;
    } else if (name != "heartbeat") {
        return CLIEngineError(QStringLiteral("Unknown chat-host response."));
    }
    return record;
}

// `configuration` is both read for `origin_` and moved into `configuration_`. Members are
// initialised in the order of their declaration, so `origin_` must be declared first. `task_`
// starts out finished, so the first turn has nothing to wait for.
RemoteEngine::RemoteEngine(EngineKind kind, const QUuid& threadId, std::optional<QUrl> origin,
                           std::shared_ptr<QNetworkAccessManager> session,
                           RemoteEngineConfiguration configuration)
    : kind_(kind),
      threadId_(threadId),
      origin_(resolveOrigin(std::move(origin), configuration.defaultOrigin)),
      session_(session ? std::move(session) : makeSession()),
      configuration_(std::move(configuration)),
      task_(QtFuture::makeReadyFuture()) {}

// Does not call `stop`: running turns have their own copies of all they need and can go on to
// their end.
RemoteEngine::~RemoteEngine() = default;

std::shared_ptr<QNetworkAccessManager> RemoteEngine::makeSession() {
    return makeEphemeralSession();
}

// Makes no contact with the host; it only checks that the chat still has the kind and id this
// engine was built with.
std::optional<EngineError> RemoteEngine::start(EngineKind kind, const QUuid& threadId) {
    if (kind != kind_ || threadId != threadId_)
        return CLIEngineError(QStringLiteral("Start a new chat to change providers."));
    return std::nullopt;
}

EngineEventStream RemoteEngine::send(const QString& prompt) {
    auto [stream, sink] = makeEngineEventStream();
    auto cancellation = Cancellation::create();
    // Held weakly, so the handler does not keep the cancellation alive after the turn has ended,
    // and then does nothing.
    sink.onTermination([weak = std::weak_ptr<Cancellation>(cancellation)] {
        if (auto cancellation = weak.lock())
            cancellation->cancel();
    });
    // Drops the entries of ended turns, so the list does not grow with the length of the chat.
    std::erase_if(unfinishedTurns_, [](const auto& turn) { return turn.expired(); });
    unfinishedTurns_.push_back(cancellation);
    // After shutdown there is no session: the turn ends at once, as a stopped one does.
    if (!session_)
        cancellation->cancel();

    QPromise<void> ended;
    ended.start();
    // Links the turns into a chain: this turn waits for the future that was in `task_` and leaves
    // its own there for the next. With A running, B waits for A and C waits for B.
    QFuture<void> previous = std::exchange(task_, ended.future());
    Turn turn{kind_,
              threadId_,
              origin_,
              session_,
              configuration_,
              prompt,
              configuration_.reasoningEffort(),
              cancellation};
    // The returned task is dropped on purpose; a QCoro coroutine runs on without it.
    runTurn(std::move(turn), sink, std::move(previous), std::move(ended));
    // The move is required: `stream` is a structured binding, which is not moved implicitly, and
    // its type cannot be copied.
    return std::move(stream);
}

void RemoteEngine::stop() {
    // The running turn and any waiting behind it: a stop leaves nothing of this engine running.
    for (const auto& turn : std::exchange(unfinishedTurns_, {})) {
        if (auto cancellation = turn.lock())
            cancellation->cancel();
    }
}

// May be called with turns still running: they are cancelled first, and each holds its own
// reference to the session.
void RemoteEngine::shutdown() {
    stop();
    // Running turns hold the session until their replies are aborted; new ones get none.
    session_.reset();
}

}  // namespace zellori
