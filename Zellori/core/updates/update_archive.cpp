// Unpacking runs `tar` as an argument vector into a fresh folder next to the installed one, so
// the final swap is a rename on one file system.
#include "Zellori/core/updates/update_archive.h"

#include <fcntl.h>
#include <stdio.h>

#include <filesystem>

#include <qcoro/qcoroprocess.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "Zellori/core/updates/update_signature.h"

namespace zellori {
namespace {

const QString notVerified =
    QStringLiteral("The update archive is not signed with Zellori's release key.");
const QString unsafeArchive = QStringLiteral("The update archive contains unsafe paths.");
// Shared by each step that fails for a system reason, from starting tar to the final exchange, so
// the text alone does not tell which step it was.
const QString notInstalled = QStringLiteral("The update could not be installed.");

// Thrown inside a coroutine, the error is stored in its task and comes out at the caller's
// `co_await`, so a failure in `runTar` also ends `install`.
[[noreturn]] void fail(const QString& description) {
    throw UpdateArchiveError{description};
}

// Runs tar with `arguments`; its standard output, or a failure.
QCoro::Task<QByteArray> runTar(QStringList arguments) {
    // Lives in the coroutine frame across both waits. When a failure leaves this function, its
    // destructor kills a tar that is still running.
    QProcess tar;
    tar.setProgram(QStringLiteral("tar"));
    tar.setArguments(arguments);
    // Keeps tar's warnings out of the returned bytes, which `install` reads as one member name per
    // line.
    tar.setProcessChannelMode(QProcess::SeparateChannels);
    auto process = qCoro(tar);
    const bool started = co_await process.start();
    if (!started)
        fail(notInstalled);
    const bool finished = co_await process.waitForFinished(std::chrono::minutes(5));
    // `exitCode` means something only after a normal exit, so the exit status is tested first.
    if (!finished || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0)
        fail(notInstalled);
    co_return tar.readAllStandardOutput();
}

bool safeMemberName(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return false;
    // Compares whole parts, so "lib/..data" passes while "lib/../../x" is refused.
    for (const QString& part : name.split(QLatin1Char('/')))
        if (part == QStringLiteral(".."))
            return false;
    return true;
}

// Every link must stay inside `root`; anything that is not a file, folder or such a link is
// refused too.
bool onlySafeEntries(const QString& root) {
    // The closing slash stops a sibling from matching: with root "/a/staging", the path
    // "/a/staging2/x" does not start with "/a/staging/".
    const QString prefix = QDir(root).absolutePath() + QLatin1Char('/');
    // `System` makes the iterator report broken links and special files, which would otherwise go
    // unseen. Linked folders are listed but not entered.
    QDirIterator entries(root,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo entry(entries.next());
        // Has to come before `isFile` and `isDir`, since both follow links and would judge the
        // target instead.
        if (entry.isSymLink()) {
            std::error_code error;
            const QString target = QString::fromStdString(
                std::filesystem::read_symlink(entry.filePath().toStdString(), error).string());
            if (error)
                return false;
            // Resolved as text, so the target need not exist. In "/a/staging/lib", the target
            // "../b" gives "/a/staging/b" and passes, while "../../b" gives "/a/b" and is refused.
            const QString resolved =
                QDir::cleanPath(entry.absolutePath() + QLatin1Char('/') + target);
            // Absolute targets are refused even when they point into the staging folder, because
            // that path is gone after the exchange.
            if (QFileInfo(target).isAbsolute() || !resolved.startsWith(prefix))
                return false;
        } else if (!entry.isFile() && !entry.isDir()) {
            return false;
        }
    }
    return true;
}

}  // namespace

const QString UpdateArchive::installMarker = QStringLiteral(".zellori-install");

// Returns an empty string when the folder can be updated, otherwise a message for the user.
// `install` asks again before it writes.
QString UpdateArchive::installProblem(const QString& installDirectory) {
    const QFileInfo folder(installDirectory);
    if (!folder.isDir() || !QFileInfo(QDir(installDirectory).filePath(installMarker)).isFile())
        return QStringLiteral("This copy of Zellori was not installed in a way it can update.");
    // The parent must be writable too, because the work folder is created there and the exchange
    // changes an entry in it.
    if (!QFileInfo(folder.absolutePath()).isWritable() || !folder.isWritable())
        return QStringLiteral("Zellori cannot write to the folder it is installed in.");
    return {};
}

// Everything before the exchange happens in the work folder, so a failure up to then leaves the
// installed copy as it was. Errors arrive as `UpdateArchiveError`.
QCoro::Task<void> UpdateArchive::install(QByteArray archive, QByteArray signature,
                                         QByteArray publicKey, QString installDirectory,
                                         QString executableName) {
    // Nothing is written, let alone unpacked, before the signature holds.
    if (!verifyUpdateSignature(publicKey, archive, signature))
        fail(notVerified);
    if (const QString problem = installProblem(installDirectory); !problem.isEmpty())
        fail(problem);
    const QFileInfo installed(installDirectory);
    const QString parent = installed.absolutePath();
    // For "/opt/zellori" this gives a hidden "/opt/.zellori-update-" plus six random characters.
    // The folder is deleted when `work` goes out of scope, on success and failure alike.
    QTemporaryDir work(parent + QStringLiteral("/.") + installed.fileName() +
                       QStringLiteral("-update-XXXXXX"));
    if (!work.isValid())
        fail(notInstalled);
    const QString archivePath = work.filePath(QStringLiteral("update.tar.gz"));
    const QString staging = work.filePath(QStringLiteral("staging"));
    {
        // The inner block closes the file, and so flushes it, before tar opens it by path.
        QFile file(archivePath);
        if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size())
            fail(notInstalled);
    }
    if (!QDir().mkdir(staging))
        fail(notInstalled);

    QStringList listArguments;
    // Names exactly as stored, so that a leading "/" is seen rather than silently dropped.
    listArguments << QStringLiteral("--list") << QStringLiteral("--absolute-names")
                  << QStringLiteral("--gzip") << QStringLiteral("--file") << archivePath;
    auto listingTask = runTar(listArguments);
    const QByteArray listing = co_await listingTask;
    for (const QByteArray& line : listing.split('\n')) {
        // The listing ends in a newline, so the split leaves an empty last piece that is no member
        // name.
        if (!line.isEmpty() && !safeMemberName(QString::fromUtf8(line)))
            fail(unsafeArchive);
    }
    QStringList extractArguments;
    extractArguments << QStringLiteral("--extract") << QStringLiteral("--gzip")
                     << QStringLiteral("--no-same-owner") << QStringLiteral("--no-same-permissions")
                     << QStringLiteral("--file") << archivePath << QStringLiteral("--directory")
                     << staging;
    auto extracting = runTar(extractArguments);
    co_await extracting;
    // The listing showed names only; link targets and file types can be checked only once
    // unpacked.
    if (!onlySafeEntries(staging))
        fail(unsafeArchive);
    const QFileInfo executable(QDir(staging).filePath(executableName));
    // `isFile` follows links, so a link to a regular file needs its own test.
    if (!executable.isFile() || executable.isSymLink() || !executable.isExecutable())
        fail(QStringLiteral("The update archive does not contain Zellori."));
    {
        // Written before the exchange, so the new folder already carries the marker that
        // `installProblem` will look for at the next update. Only its presence counts, so it stays
        // empty.
        QFile marker(QDir(staging).filePath(installMarker));
        if (!marker.open(QIODevice::WriteOnly))
            fail(notInstalled);
    }
    // One atomic exchange: the installed folder is either wholly old or wholly new.
    if (renameat2(AT_FDCWD, QFile::encodeName(staging).constData(), AT_FDCWD,
                  QFile::encodeName(installed.absoluteFilePath()).constData(),
                  RENAME_EXCHANGE) != 0)
        fail(notInstalled);
    // `staging` now holds the old copy, removed with the work folder.
}

}  // namespace zellori
