// The engine that runs each turn through a model command-line tool on this computer.
#include "Zellori/core/engines/cli_engine.h"

#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/async/either_signal.h"
#include "Zellori/core/engines/engine_output_parser.h"
#include "Zellori/core/engines/executable_file.h"
#include "Zellori/core/engines/private_directory.h"
#include "Zellori/core/engines/running_process.h"
#include "common/unicode_text.h"

namespace zellori {

namespace {

// Each turn is a coroutine that waits for the turn sent before it, finds the tool and client
// script, builds an environment, runs the script under bash and turns its standard output, line by
// line, into events on the stream that send() returned. runSend orders the turns and finishes the
// stream, turnBody prepares the launch and runTurn reads the process. The session record, shared
// by all turns of one engine, supplies the conversation id to resume. A turn fails by returning an
// EngineError, which reaches the consumer as the error of the finished stream.
constexpr qsizetype standardErrorKeptBytes = 8000;
// Bytes are trimmed while the process runs, characters once at the end: up to 8000 bytes are held,
// and at most the last 2000 characters of them reach a message.
constexpr std::size_t errorTailCharacters = 2000;

// The variable is the kind's raw value in capitals, so "claude" gives CLAUDE.
QString overrideVariable(EngineKind kind) {
    return rawValue(kind).toUpper();
}

QByteArray withoutLineEnd(QByteArray line) {
    if (line.endsWith('\n'))
        line.chop(1);
    return line;
}

// The last `count` user-perceived characters of `text`, so that no character (a surrogate pair,
// a letter with its accents) is cut in two.
QString lastCharacters(const QString& text, std::size_t count) {
    // The boundaries are byte offsets into UTF-8 and are taken to include the end, hence one more
    // than there are characters. For "abcde" and a count of 2 there are 6 boundaries and 5
    // characters, the cut falls at boundaries[3], which is 3, and "de" remains.
    const std::string utf8 = text.toStdString();
    const std::vector<std::size_t> boundaries = characterBoundaries(utf8);
    const std::size_t characters = boundaries.size() - 1;
    if (characters <= count)
        return text;
    return QString::fromStdString(utf8.substr(boundaries[characters - count]));
}

}  // namespace

// The state of one send(), shared by the engine and the coroutine that runs the turn. It must
// outlive the coroutine's last step, because the next turn waits on the task stored here.
struct CLIEngine::Turn {
    Turn(EngineEventSink sink, TurnOptions options)
        : sink(std::move(sink)), options(std::move(options)) {}

    EngineEventSink sink;
    TurnOptions options;
    CancellationToken cancellation = Cancellation::create();
    RunningProcess run;
    // Empty at first because the coroutine takes the finished Turn as an argument, so the turn has
    // to exist before its task does.
    std::optional<QCoro::Task<>> task;

    // Two things need stopping: the token covers the steps before the launch, including the wait
    // for the example service, and the run covers the client process.
    void cancel() {
        cancellation->cancel();
        run.cancel();
    }
};

// Both members can be set together: a client may report its conversation id and then fail.
struct CLIEngine::TurnResult {
    std::optional<QString> sessionId;
    std::optional<EngineError> error;
};

std::shared_ptr<CLIEngine> CLIEngine::create(EngineKind kind, const QUuid& threadId,
                                             std::optional<QString> clientDir,
                                             const QString& dataDirectory,
                                             QProcessEnvironment baseEnvironment) {
    // With a data directory of "/data" the state goes to "/data/sessions/" followed by the
    // lower-case thread id, so chats never share a session or page file.
    QString stateDir =
        QDir(dataDirectory).filePath(QStringLiteral("sessions/") + lowercaseUUID(threadId));
    // The constructor is private, which rules out make_shared. The engine has to be owned by a
    // shared_ptr, since send() calls shared_from_this().
    return std::shared_ptr<CLIEngine>(new CLIEngine(kind, threadId,
                                                    clientDir.value_or(defaultClientDirectory()),
                                                    stateDir, std::move(baseEnvironment)));
}

// Members are initialised in the order the header declares them. Reading the session calls path(),
// which needs stateDir_, so stateDir_ must stay declared before session_. A session that cannot be
// read, or belongs to another kind, is replaced by an empty one.
CLIEngine::CLIEngine(EngineKind kind, const QUuid& threadId, QString clientDir, QString stateDir,
                     QProcessEnvironment baseEnvironment)
    : kind_(kind),
      threadId_(threadId),
      clientDir_(std::move(clientDir)),
      stateDir_(std::move(stateDir)),
      baseEnvironment_(std::move(baseEnvironment)),
      session_(loadSession(path("session.json"), kind).value_or(Session{kind, {}, {}})),
      exampleService_(clientDir_, stateDir_) {}

CLIEngine::~CLIEngine() {
    if (activeRun_)
        activeRun_->cancel();
}

QString CLIEngine::defaultClientDirectory() {
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("../libexec/zellori/client"));
}

std::optional<QString> CLIEngine::availableExecutable(EngineKind kind,
                                                      const QProcessEnvironment& environment) {
    const QString home = QDir::homePath();
    // A variable that is set decides alone: if it names no executable file the result is nothing,
    // and the directories below are not tried.
    if (environment.contains(overrideVariable(kind))) {
        QString path = environment.value(overrideVariable(kind));
        // Only the current user's home is expanded. With a home of "/home/me", "~/bin/tool"
        // becomes "/home/me/bin/tool", while "~other/tool" stays as it is.
        if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) {
            path.replace(0, 1, home);
        }
        return isExecutableFile(path) ? std::optional(path) : std::nullopt;
    }
    QStringList directories{home + QStringLiteral("/.local/bin"),
                            QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin")};
    // The fixed directories come first and so win over PATH. Empty PATH entries are dropped; a
    // shell would read them as the current directory.
    directories += environment.value(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"))
                       .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& directory : directories) {
        QString candidate = directory + QLatin1Char('/') + rawValue(kind);
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

// turnBody calls this for every turn, before anything is written to the state directory.
std::optional<EngineError> CLIEngine::start(EngineKind kind, const QUuid& threadId) {
    if (kind != kind_ || threadId != threadId_) {
        return CLIEngineError(QStringLiteral("A thread's model and identity cannot change."));
    }
    return createPrivateDirectory(stateDir_);
}

EngineEventStream CLIEngine::send(const QString& prompt) {
    return send(prompt, {});
}

EngineEventStream CLIEngine::send(const QString& prompt, TurnOptions options) {
    auto [stream, sink] = makeEngineEventStream();
    auto turn = std::make_shared<Turn>(sink, std::move(options));
    // previousTurn_ names the newest turn sent, which the following send() will wait for. Swapping
    // it here chains the turns in the order of the calls.
    auto previous = std::exchange(previousTurn_, turn);
    // The handler holds the turn weakly because the turn owns the sink, the sink owns the channel
    // and the channel owns the handler. It is registered before the task starts, since the task
    // may finish the stream, which drops the handler.
    sink.onTermination([weakTurn = std::weak_ptr<Turn>(turn)] {
        if (auto turn = weakTurn.lock())
            turn->cancel();
    });
    // A QCoro task starts running at once, so a turn that fails early may have finished before the
    // stream is returned. Nothing is lost, as the channel keeps its events and error.
    turn->task.emplace(runSend(shared_from_this(), prompt, turn, std::move(previous)));
    return std::move(stream);
}

void CLIEngine::stop() {
    // The newest turn and the running one differ while a turn is still waiting for its
    // predecessor, so both are cancelled. A waiting turn then ends at the first check in turnBody
    // without launching anything.
    if (previousTurn_)
        previousTurn_->cancel();
    if (activeRun_)
        activeRun_->cancel();
}

void CLIEngine::shutdown() {
    // The turn is cancelled before the service it may be using is stopped.
    stop();
    exampleService_.stop();
}

// Static, with the engine passed as a shared pointer, so that the engine stays alive until the
// turn ends even if its owner lets go.
QCoro::Task<> CLIEngine::runSend(std::shared_ptr<CLIEngine> self, QString prompt,
                                 std::shared_ptr<Turn> turn, std::shared_ptr<Turn> previous) {
    if (previous && previous->task)
        co_await *previous->task;
    // Without this release each turn would keep the one before it alive for as long as it runs.
    previous.reset();
    self->activeRun_ = turn;
    std::optional<EngineError> error = co_await self->turnBody(std::move(prompt), turn);
    // The engine forgets the run before the stream finishes, so a consumer that reacts to the end
    // no longer finds this turn active.
    if (self->activeRun_ == turn)
        self->activeRun_.reset();
    turn->sink.finish(std::move(error));
    // The turn keeps this task for the next turn to wait on; letting go of both here breaks
    // the cycle through the coroutine frame, which lives until the task is destroyed.
    turn.reset();
    self.reset();
}

QCoro::Task<std::optional<EngineError>> CLIEngine::turnBody(QString prompt,
                                                            std::shared_ptr<Turn> turn) {
    // The turn may have been cancelled while it waited for the previous one.
    if (turn->cancellation->isCancelled())
        co_return cancellationError();

    auto tool = availableExecutable(kind_, baseEnvironment_);
    if (!tool) {
        const QString name = displayName(kind_);
        co_return CLIEngineError(name +
                                 QStringLiteral(" CLI is not installed. Install and sign in to ") +
                                 name + QStringLiteral(", then send again."));
    }
    const QString script =
        QDir(clientDir_)
            .filePath(QStringLiteral("bin/run-") + rawValue(kind_) + QStringLiteral(".sh"));
    if (!QFileInfo::exists(script)) {
        co_return CLIEngineError(QStringLiteral(
            "The Zellori client is missing from this app. Rebuild or reinstall Zellori."));
    }
    if (auto error = start(kind_, threadId_))
        co_return error;

    // Later inserts win: the engine's environment, then the turn's own variables, then the values
    // the engine sets itself. A turn therefore cannot redirect the state paths below.
    QProcessEnvironment environment = baseEnvironment_;
    environment.insert(turn->options.environment);
    environment.insert(overrideVariable(kind_), *tool);
    // PATH is rebuilt from the engine's environment, so a PATH among the turn's variables is
    // replaced. The fixed directories stand in front of the inherited ones.
    environment.insert(
        QStringLiteral("PATH"),
        QDir::homePath() +
            QStringLiteral("/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:") +
            baseEnvironment_.value(QStringLiteral("PATH")));
    environment.insert(QStringLiteral("ZELLORI_PAGE_FILE"), path("page.json"));
    environment.insert(QStringLiteral("ZELLORI_WORK_DIR"), path("work"));
    environment.insert(QStringLiteral("ZELLORI_RUNTIME_DIR"), path("runtime"));

    const QString demo = environment.value(QStringLiteral("ZELLORI_DEMO"));
    const QString skipExampleService = environment.value(QStringLiteral("ZELLORI_SKIP_FIXTURE"));
    // The skip variable set to "1" wins over the demo. Demo "1" with skip unset starts the
    // service, skip "0" starts it even without the demo, and with both unset it stays off.
    const bool wantsExampleService =
        (demo == QLatin1String("1") || skipExampleService == QLatin1String("0")) &&
        skipExampleService != QLatin1String("1");
    if (wantsExampleService) {
        if (auto error = co_await exampleService_.ensureRunning(session_, path("session.json"),
                                                                turn->cancellation))
            co_return error;
        if (session_.exampleServicePort) {
            environment.insert(QStringLiteral("ZELLORI_PORT"),
                               QString::number(*session_.exampleServicePort));
        } else {
            // An inherited port would otherwise reach the client although this session has none.
            environment.remove(QStringLiteral("ZELLORI_PORT"));
        }
        environment.insert(QStringLiteral("ZELLORI_DEMO"), QStringLiteral("1"));
    }
    // Whatever the client starts must never launch a second example service.
    environment.insert(QStringLiteral("ZELLORI_SKIP_FIXTURE"), QStringLiteral("1"));

    QStringList arguments{script, prompt};
    // Codex receives the conversation to resume through a variable, which is removed when there is
    // none, so that an inherited value cannot resume a foreign conversation. The other kind takes
    // arguments: the first turn names the conversation after the thread, and later turns resume
    // the stored id.
    if (kind_ == EngineKind::codex) {
        if (session_.sessionId) {
            environment.insert(QStringLiteral("ZELLORI_CODEX_RESUME"), *session_.sessionId);
        } else {
            environment.remove(QStringLiteral("ZELLORI_CODEX_RESUME"));
        }
    } else if (session_.sessionId) {
        arguments << QStringLiteral("--resume") << *session_.sessionId;
    } else {
        arguments << QStringLiteral("--session-id") << lowercaseUUID(threadId_);
    }

    TurnResult result = co_await runTurn(arguments, environment, turn);
    if (result.sessionId) {
        if (auto error = storeSessionId(*result.sessionId))
            co_return error;
    }
    // Checked before the result's error, because a client stopped by cancellation can also look
    // like a failed exit, and the user should not see that as an error.
    if (turn->run.isCancelled())
        co_return cancellationError();
    co_return result.error;
}

QCoro::Task<CLIEngine::TurnResult> CLIEngine::runTurn(QStringList arguments,
                                                      QProcessEnvironment environment,
                                                      std::shared_ptr<Turn> turn) {
    TurnResult result;
    const QString workDir = environment.value(QStringLiteral("ZELLORI_WORK_DIR"));
    if (auto error = createPrivateDirectory(workDir)) {
        result.error = error;
        co_return result;
    }

    auto process = std::make_shared<QProcess>();
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(workDir);
    // The client reads end of file at once instead of waiting for input that nobody can give.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::SeparateChannels);

    // Only the end of a noisy standard error is kept for the message.
    auto standardError = std::make_shared<QByteArray>();
    // The process owns the connection, so holding it here by its shared owner would keep it
    // alive for ever.
    auto keepStandardError = [process = process.get(), standardError] {
        standardError->append(process->readAllStandardError());
        // With 7900 bytes held and 300 more arriving, the first 200 of the 8200 are dropped.
        if (standardError->size() > standardErrorKeptBytes) {
            standardError->remove(0, standardError->size() - standardErrorKeptBytes);
        }
    };
    QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                     keepStandardError);

    // The script is an argument to bash, so it does not need to be executable itself.
    if (auto error = turn->run.launch(process, QStringLiteral("/bin/bash"), arguments)) {
        result.error = error;
        co_return result;
    }
    if (!co_await qCoro(*process).waitForStarted(-1)) {
        result.error = platformError(process->errorString());
        co_return result;
    }

    bool sawAssistantText = false;
    std::optional<QString> latestError;
    for (;;) {
        // Reading waits for a whole line or the exit, since part of a line would not parse as
        // JSON.
        if (!process->canReadLine() && process->state() != QProcess::NotRunning) {
            // Named, not a temporary in the co_await: GCC 12 may destroy such temporaries twice.
            EitherSignal moreOutput(
                process.get(), &QProcess::readyReadStandardOutput, process.get(),
                &QProcess::finished,
                [&] { return process->canReadLine() || process->state() == QProcess::NotRunning; });
            co_await moreOutput;
            continue;
        }
        // After the exit, what is left, an unterminated last line included, is read as lines.
        QByteArray line = withoutLineEnd(process->readLine());
        // An empty line alone does not end the loop, as the client may print blank lines. The
        // process must also have exited with nothing left to read.
        if (line.isEmpty() && process->state() == QProcess::NotRunning && process->atEnd())
            break;
        if (turn->options.outputLine)
            turn->options.outputLine(line);
        auto output = EngineOutputParser::parse(QString::fromUtf8(line).toStdString(), kind_);
        // Saved as soon as it appears, so the conversation can be resumed even if this turn is cut
        // short.
        if (output.sessionId) {
            result.sessionId = output.sessionId;
            if (auto error = storeSessionId(*output.sessionId)) {
                turn->run.cancel();
                // The exit is awaited so that the next turn, which waits on this one, does not
                // start while the client still runs.
                if (process->state() != QProcess::NotRunning) {
                    co_await qCoro(*process).waitForFinished(-1);
                }
                result.error = error;
                co_return result;
            }
        }
        // An error line does not stop the reading; the last one is reported after the exit.
        if (output.error)
            latestError = output.error;
        for (EngineEvent& event : output.events) {
            // The type is tested before the event is moved into the sink.
            sawAssistantText = sawAssistantText || std::holds_alternative<AssistantText>(event);
            turn->sink.yield(std::move(event));
        }
        if (output.pageChanged)
            deliverPage(*turn);
    }
    // Collects what arrived after the last signal was handled, so the end of the output is not
    // missing from the message.
    keepStandardError();
    const QString tail = lastCharacters(QString::fromUtf8(*standardError), errorTailCharacters);
    // The page is delivered once more whatever the outcome, even if no line announced a change.
    deliverPage(*turn);

    const bool exitedZero =
        process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    const QString name = displayName(kind_);
    // A reported error is preferred to the exit code. Exit 1 with an error line gives that error,
    // and exit 1 without one gives the code and the tail even if text was seen. Exit 0 with text
    // succeeds, and exit 0 with neither counts as a missing reply unless the turn was cancelled.
    if (exitedZero || latestError) {
        if (sawAssistantText || latestError) {
            if (latestError)
                result.error = CLIEngineError(*latestError);
        } else if (!turn->run.isCancelled()) {
            QString message = name + QStringLiteral(" finished without a reply.");
            if (!tail.isEmpty())
                message += QLatin1Char('\n') + tail;
            result.error = CLIEngineError(message);
        }
    } else {
        result.error =
            CLIEngineError(name + QStringLiteral(" exited with code ") +
                           QString::number(process->exitCode()) + QStringLiteral(".\n") + tail);
    }
    co_return result;
}

void CLIEngine::deliverPage(Turn& turn) {
    QFile file(path("page.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        if (turn.options.pageFile)
            turn.options.pageFile(nullptr);
        turn.sink.yield(PageChange{});
        return;
    }
    const QByteArray data = file.readAll();
    // The pointer refers to a local buffer, so the callback must copy what it wants to keep.
    if (turn.options.pageFile)
        turn.options.pageFile(&data);
    turn.sink.yield(PageChange{EngineOutputParser::page(data.toStdString())});
}

std::optional<EngineError> CLIEngine::storeSessionId(const QString& sessionId) {
    // Memory is updated before the file, so later turns of this engine resume the conversation
    // even when saving fails.
    session_.sessionId = sessionId;
    return saveSession(session_, path("session.json"));
}

QString CLIEngine::path(const char* entry) const {
    return stateDir_ + QLatin1Char('/') + QLatin1String(entry);
}

}  // namespace zellori
