// The update session: at most one at a time, from the feed request to the relaunch.
#include "Zellori/core/updates/update_framework.h"

#include <algorithm>

#include <qcoro/qcoronetworkreply.h>
#include <QCoreApplication>
#include <QDir>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSettings>

#include "Zellori/core/updates/update_archive.h"

namespace zellori {
namespace {

// Runs an update session as coroutines: check fetches and parses the feed and leaves an offer
// open, and install, started by the user's choice, fetches the archive, unpacks it and hands the
// relaunch to the delegate. sessionInProgress_ spans the whole path, including the wait for the
// user and a postponed relaunch, and keeps a second check from starting. Each way out must
// therefore clear it: abort, an up-to-date result, a dismissal or the relaunch itself. Nothing can
// be checked until start has succeeded.
const QString unreachable = QStringLiteral("The update server could not be reached.");
const QString tooLarge = QStringLiteral("The update server sent more than expected.");
constexpr qint64 readAhead = 256 << 10;

// The first argument is the program's own path, so it is dropped and the rest are passed on. The
// new process is detached and so outlives this one.
void defaultRelaunch(const QString& executablePath) {
    QProcess::startDetached(executablePath, QCoreApplication::arguments().mid(1));
    QCoreApplication::quit();
}

}  // namespace

const QString UpdateFramework::automaticChecksKey = QStringLiteral("automaticallyChecksForUpdates");

UpdateFramework::UpdateFramework(UpdateFrameworkOptions options, UpdateFrameworkDelegate& delegate,
                                 QObject* parent)
    : QObject(parent), options_(std::move(options)), delegate_(delegate) {
    if (!options_.relaunch)
        options_.relaunch = defaultRelaunch;
    // Redirects may only stay on the same host and scheme.
    network_.setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

UpdateFramework::~UpdateFramework() = default;

QString UpdateFramework::start() {
    // A repeated start reports success without looking at the folder again.
    if (started_)
        return {};
    if (const QString problem = UpdateArchive::installProblem(options_.installDirectory);
        !problem.isEmpty())
        return problem;
    started_ = true;
    emit canCheckForUpdatesChanged();
    return {};
}

bool UpdateFramework::automaticallyChecksForUpdates() const {
    return QSettings().value(automaticChecksKey, false).toBool();
}

void UpdateFramework::setAutomaticallyChecksForUpdates(bool on) {
    if (on == automaticallyChecksForUpdates())
        return;
    QSettings().setValue(automaticChecksKey, on);
    emit automaticallyChecksForUpdatesChanged();
}

void UpdateFramework::checkForUpdates() {
    beginSession([this] { return check(true); });
}

void UpdateFramework::checkForUpdatesInBackground() {
    beginSession([this] { return check(false); });
}

void UpdateFramework::installOfferedUpdate() {
    if (!offered_)
        return;
    // The offer is taken out before the install begins, so a second call finds none and does
    // nothing. The session opened by the check stays open and now covers the install.
    UpdateItem update = std::move(*offered_);
    offered_.reset();
    emit offeredUpdateChanged();
    keep(install(std::move(update)));
}

void UpdateFramework::dismissOfferedUpdate() {
    if (!offered_)
        return;
    // check left the session open for this offer, so declining it has to close the session or no
    // further check could start.
    offered_.reset();
    emit offeredUpdateChanged();
    setSessionInProgress(false);
}

void UpdateFramework::beginSession(std::function<QCoro::Task<void>()> work) {
    if (!canCheckForUpdates())
        return;
    // Set before work() runs: a task runs at once up to its first suspension and may already abort
    // there, for example without a feed address. The other order would then leave the session open
    // for good.
    setSessionInProgress(true);
    keep(work());
}

void UpdateFramework::keep(QCoro::Task<void> task) {
    // Finished tasks are swept out when the next one arrives, not when they end. A task that
    // finished without suspending is not stored at all.
    std::erase_if(tasks_, [](const QCoro::Task<void>& kept) { return kept.isReady(); });
    if (!task.isReady())
        tasks_.push_back(std::move(task));
}

void UpdateFramework::setSessionInProgress(bool inProgress) {
    if (inProgress == sessionInProgress_)
        return;
    sessionInProgress_ = inProgress;
    emit sessionInProgressChanged();
    emit canCheckForUpdatesChanged();
}

void UpdateFramework::abort(const QString& description) {
    // Closed before the delegate hears of the failure, so canCheckForUpdates() is already true
    // again inside its callback.
    setSessionInProgress(false);
    delegate_.didAbortWithError(description);
}

QCoro::Task<QByteArray> UpdateFramework::fetch(QUrl url, qint64 limit) {
    if (url.scheme().toLower() != QStringLiteral("https"))
        throw UpdateFeedError{QStringLiteral("Updates are only downloaded over HTTPS.")};
    QNetworkRequest request(url);
    request.setTransferTimeout(int(options_.transferTimeout.count()));
    QNetworkReply* reply = network_.get(request);
    std::unique_ptr<QNetworkReply> owner(reply);
    // The network thread reads no further ahead than this, so a server that sends too much is
    // cut off near the limit rather than after whatever it managed to push meanwhile.
    reply->setReadBufferSize(readAhead);
    // The handler below writes to these two through references, so they must stay in this
    // coroutine's frame while the reply is being read.
    QByteArray body;
    bool exceeded = false;
    auto take = [reply, limit, &body, &exceeded] {
        if (exceeded)
            return;
        body += reply->readAll();
        if (body.size() > limit) {
            // Remembers that the cut was made here: no further data is taken afterwards, and the
            // failure can be told apart from a network error.
            exceeded = true;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::readyRead, reply, take);
    auto waiting = qCoro(reply).waitForFinished();
    co_await waiting;
    // Collects what is still buffered when the reply finishes, under the same limit.
    take();
    // Tested first because an aborted reply also carries an error and would otherwise be reported
    // as an unreachable server.
    if (exceeded)
        throw UpdateFeedError{tooLarge};
    if (reply->error() != QNetworkReply::NoError ||
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        throw UpdateFeedError{unreachable};
    co_return body;
}

QCoro::Task<void> UpdateFramework::check(bool userInitiated) {
    const std::optional<QUrl> feedURL = delegate_.feedURLForUpdater();
    if (!feedURL) {
        abort(QStringLiteral("Automatic updates are not configured in this build."));
        co_return;
    }
    std::optional<UpdateItem> update;
    QString failure;
    try {
        const QByteArray document = co_await fetch(*feedURL, options_.feedLimit);
        update = parseUpdateFeed(document, *feedURL, options_.publicKey);
    } catch (const UpdateFeedError& error) {
        failure = error.description;
    }
    if (!update) {
        abort(failure);
        co_return;
    }
    // An equal build is not newer: with build 120 running, an offer of 120 ends the session and
    // only 121 or above goes on. A background check ends here without a signal of its own.
    if (update->build <= options_.currentBuild) {
        setSessionInProgress(false);
        if (userInitiated)
            emit upToDate();
        co_return;
    }
    // The delegate is told before the item is moved into offered_, and so before
    // offeredUpdateChanged makes the offer visible.
    delegate_.didFindValidUpdate(*update);
    // The session stays open while the offer waits for Install or Later.
    offered_ = std::move(*update);
    emit offeredUpdateChanged();
}

QCoro::Task<void> UpdateFramework::install(UpdateItem update) {
    QString failure;
    try {
        // The signed length is the most a genuine archive can be: a server that sends more is
        // cut off there instead of filling memory up to the general limit.
        const QByteArray archive =
            co_await fetch(update.archive, std::min(update.archiveLength, options_.archiveLimit));
        // Only a short body can fail here, since fetch has already refused a longer one. A signed
        // length above archiveLimit is cut off at archiveLimit and fails in fetch too.
        if (archive.size() != update.archiveLength)
            throw UpdateFeedError{QStringLiteral("The update archive is incomplete.")};
        auto installing =
            UpdateArchive::install(archive, update.archiveSignature, options_.publicKey,
                                   options_.installDirectory, options_.executableName);
        co_await installing;
    } catch (const UpdateFeedError& error) {
        failure = error.description;
    } catch (const UpdateArchiveError& error) {
        failure = error.description;
    }
    if (!failure.isEmpty()) {
        abort(failure);
        co_return;
    }
    const QString executable = QDir(options_.installDirectory).filePath(options_.executableName);
    // May run long after this coroutine has ended, so it holds its own copy of the path. The
    // session closes only inside it, which blocks new checks while a relaunch is on hold.
    auto proceed = [this, executable] {
        delegate_.willRelaunchApplication();
        setSessionInProgress(false);
        options_.relaunch(executable);
    };
    // Either the delegate keeps proceed and answers true, or it runs here.
    if (!delegate_.shouldPostponeRelaunch(proceed))
        proceed();
}

}  // namespace zellori
