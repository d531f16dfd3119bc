/*
 * Runs a helper process for one chat and learns its port from a file that the process writes.
 * `ensureRunning` keeps a live service whose port is known; otherwise it waits for the old process
 * to end, starts a new one and polls the port file until a usable number appears, which it then
 * saves in the session. `service_` holds the current process, and the coroutine keeps its own
 * reference, because `stop` may empty `service_` while the coroutine is suspended. `stop` passes
 * the process to `EndingServices`, which owns it until it has exited.
 */
#include "Zellori/core/engines/example_service_supervisor.h"

#include <algorithm>
#include <csignal>
#include <utility>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/engines/executable_file.h"

namespace zellori {
namespace {

constexpr auto pollInterval = std::chrono::milliseconds(100);
// With the interval above, 100 sleeps of 100 ms give the service about 10 seconds to report its
// port.
constexpr int maximumPolls = 100;

// The port the service wrote, when it is a usable one.
std::optional<std::uint16_t> readPortFile(const QString& path) {
    // A missing, empty or unusable file all read as nothing, which the polling loop takes as "not
    // yet" and not as a failure.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QString text = QString::fromUtf8(file.readAll()).trimmed();
    if (text.startsWith(QLatin1Char('+')))
        text.remove(0, 1);
    // `isDigit` also accepts digits of other scripts, hence the ASCII limit. One leading plus sign
    // was dropped above, so `+8080` reads as 8080 while `++8080` is refused.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(),
                                       [](QChar c) { return c.isDigit() && c.unicode() < 128; })) {
        return std::nullopt;
    }
    bool ok = false;
    const uint port = text.toUInt(&ok);
    // `toUInt` accepts far larger numbers: 65536 converts without error but is no port and would
    // wrap to 0 in the cast below.
    if (!ok || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// Services that were asked to end, kept until they have, so that stopping one never waits for
// its exit: one that ignores SIGTERM is killed after a grace period. Those still running when
// the application object goes are killed then.
class EndingServices : public QObject {
public:
    static void keepUntilEnded(std::shared_ptr<QProcess> service) {
        // The instance is a child of the application object and is deleted with it. The `QPointer`
        // then turns null by itself, so a later call does not use a dangling pointer.
        static QPointer<EndingServices> instance;
        if (!instance) {
            // Without an application object there is no event loop to run the grace timer, so the
            // process is killed here and waited for, for at most a second.
            if (!QCoreApplication::instance()) {
                service->kill();
                service->waitForFinished(1000);
                return;
            }
            instance = new EndingServices(QCoreApplication::instance());
        }
        instance->keep(std::move(service));
    }

    ~EndingServices() override {
        for (const std::shared_ptr<QProcess>& service : services_) {
            // Disconnected first, because `waitForFinished` can emit `finished`, whose handler
            // would work on an object that is being destroyed.
            service->disconnect(this);
            service->kill();
            service->waitForFinished(1000);
        }
    }

private:
    using QObject::QObject;

    // The lambdas capture the raw pointer: a shared one stored in the process's own connection
    // would keep the process object alive for good. The timer has the process as its context, so
    // it does nothing once the object is gone.
    void keep(std::shared_ptr<QProcess> service) {
        QProcess* process = service.get();
        services_.push_back(std::move(service));
        QTimer::singleShot(gracePeriod, process, [process] { process->kill(); });
        connect(process, &QProcess::finished, this, [this, process] {
            // Dropped after the signal has returned: a process object is not deleted inside
            // its own signal.
            QTimer::singleShot(0, this, [this, process] {
                std::erase_if(services_,
                              [process](const auto& kept) { return kept.get() == process; });
            });
        });
    }

    static constexpr std::chrono::seconds gracePeriod{3};
    std::vector<std::shared_ptr<QProcess>> services_;
};

QString couldNotStartMessage(std::optional<std::uint16_t> requestedPort) {
    QString message = QStringLiteral("Zellori's local service could not start");
    if (requestedPort)
        message += QStringLiteral(" on port ") + QString::number(*requestedPort);
    return message + QStringLiteral(
                         ". Check that the saved example-site data is readable and its port is "
                         "available, then try again.");
}

}  // namespace

ExampleServiceSupervisor::ExampleServiceSupervisor(QString clientDir, QString stateDir)
    : clientDir_(std::move(clientDir)), stateDir_(std::move(stateDir)) {}

ExampleServiceSupervisor::~ExampleServiceSupervisor() {
    stop();
}

QCoro::Task<std::optional<EngineError>> ExampleServiceSupervisor::ensureRunning(
    Session& session, QString sessionFile, CancellationToken cancellation) {
    // A running service is of use only if its port is known. When the session holds none, the
    // service is replaced.
    if (service_ && service_->state() != QProcess::NotRunning && session.exampleServicePort) {
        co_return std::nullopt;
    }
    if (service_ && service_->state() != QProcess::NotRunning) {
        // Unlike `stop`, this waits for the exit without a limit, so the old process no longer
        // holds the port or the notes file when its successor starts.
        service_->terminate();
        co_await qCoro(*service_).waitForFinished(-1);
    }
    service_.reset();

    QString executable = QDir(clientDir_).filePath(QStringLiteral("bin/zellori-fixture"));
    if (!isExecutableFile(executable)) {
        executable = QDir(clientDir_).filePath(QStringLiteral(".build/debug/zellori-fixture"));
    }
    if (!isExecutableFile(executable)) {
        co_return CLIEngineError(QStringLiteral(
            "The bundled Zellori service is missing. Rebuild or reinstall Zellori."));
    }

    const QString portFile = path("fixture-port");
    // A file left by an earlier run would otherwise be read at the first poll and its port taken
    // for that of the new service.
    QFile::remove(portFile);
    const std::optional<std::uint16_t> requestedPort = session.exampleServicePort;
    auto service = std::make_shared<QProcess>();
    service->setStandardInputFile(QProcess::nullDevice());
    service->setStandardOutputFile(QProcess::nullDevice());
    service->setStandardErrorFile(QProcess::nullDevice());
    // The service must not outlive the program that started it, even one killed outright: the
    // system ends it when its parent goes.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec, where only simple system calls are allowed. The
    // parent's id was taken before the fork.
    service->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before `prctl` took effect, no signal will come any more. The child
        // then already has another parent, so it ends itself.
        if (::getppid() != parent)
            ::raise(SIGTERM);
    });
    // The port argument is 0 when the session remembers none.
    service->start(executable,
                   {QString::number(requestedPort.value_or(0)), QStringLiteral("--port-file"),
                    portFile, QStringLiteral("--state-file"), path("fixture-notes.json")});
    if (!co_await qCoro(*service).waitForStarted(-1)) {
        co_return platformError(service->errorString());
    }
    service_ = service;

    // On every failure from here on, nothing of this start is left behind.
    auto failed = [this, service,
                   portFile](EngineError error) -> QCoro::Task<std::optional<EngineError>> {
        if (service->state() != QProcess::NotRunning) {
            service->terminate();
            co_await qCoro(*service).waitForFinished(-1);
        }
        // During the wait above `stop` may have emptied `service_`, or another start may have
        // replaced it; only this start's own process is cleared.
        if (service_ == service)
            service_.reset();
        QFile::remove(portFile);
        co_return error;
    };

    // Read right after the launch and after each sleep but the last.
    for (int sleeps = 0;; ++sleeps) {
        // The order matters: cancellation goes first, and the port is read before the exit check.
        // An interrupted sleep needs no handling of its own, since the loop comes straight back
        // here.
        if (cancellation->isCancelled())
            co_return co_await failed(cancellationError());
        if (sleeps == maximumPolls)
            break;
        if (auto port = readPortFile(portFile)) {
            session.exampleServicePort = *port;
            // A port that could not be saved counts as a failed start, because the next run would
            // not find it again.
            if (auto error = saveSession(session, sessionFile)) {
                co_return co_await failed(*error);
            }
            co_return std::nullopt;
        }
        if (service->state() == QProcess::NotRunning) {
            co_return co_await failed(CLIEngineError(couldNotStartMessage(requestedPort)));
        }
        co_await sleepUnlessCancelled(cancellation, pollInterval);
    }
    co_return co_await failed(
        CLIEngineError(QStringLiteral("Zellori's local service did not become ready.")));
}

void ExampleServiceSupervisor::stop() {
    if (!service_)
        return;
    // `service_` is emptied before anything else, so a second call finds nothing to do.
    std::shared_ptr<QProcess> service = std::exchange(service_, nullptr);
    if (service->state() == QProcess::NotRunning)
        return;
    service->terminate();
    EndingServices::keepUntilEnded(std::move(service));
}

QString ExampleServiceSupervisor::path(const char* entry) const {
    return stateDir_ + QLatin1Char('/') + QLatin1String(entry);
}

}  // namespace zellori
