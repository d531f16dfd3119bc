// zellori-release: the publisher's side of updates. `key` makes a release key and prints the
// public half a build compiles in; `feed` signs an update archive and prints the feed offering it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <QFile>
#include <QString>
#include <QUrl>

#include "Zellori/core/updates/update_feed.h"
#include "Zellori/core/updates/update_signature.h"
#include "common/base64.h"
#include "common/ed25519.h"
#include "common/file_descriptor.h"

namespace {

using zellori::UpdateItem;

// Turns command-line arguments into either a new key pair or a signed feed. main checks the
// command and the argument count, then hands over to makeKey or makeFeed, which rely on that count
// when they index their arguments. The private key file that makeKey writes is what makeFeed later
// reads to sign both the archive and the feed. Results go to standard output and messages to
// standard error, so the output can be redirected into a file. The exit status is 0 for success, 1
// for a failed command and 2 for wrong usage.
constexpr const char* usage =
    "usage: zellori-release key PRIVATE-KEY-FILE\n"
    "       zellori-release feed PRIVATE-KEY-FILE ARCHIVE VERSION BUILD ARCHIVE-ADDRESS "
    "[NOTES-FILE]\n"
    "\n"
    "key   writes a new release key to PRIVATE-KEY-FILE (which must not exist) and prints its\n"
    "      public key, the value of the build setting ZELLORI_UPDATE_PUBLIC_KEY.\n"
    "feed  prints the signed update feed offering ARCHIVE (a gzip-compressed tar of the install\n"
    "      folder, with the Zellori program at its top) as VERSION, build number BUILD, to be\n"
    "      downloaded from ARCHIVE-ADDRESS (absolute, or relative to the feed's own address, on\n"
    "      the feed's server); NOTES-FILE holds what is new, as plain text.\n";

// Returns the failure status itself, so a caller can report and leave in one statement.
int fail(const QString& message) {
    std::fprintf(stderr, "zellori-release: %s\n", qPrintable(message));
    return 1;
}

// No value means the file could not be opened; an empty file gives an empty array. The archive is
// refused in both cases, while empty notes are accepted.
std::optional<QByteArray> readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

int makeKey(const QString& path) {
    const std::optional<zellori::Ed25519KeyPair> pair = zellori::generateEd25519KeyPair();
    if (!pair)
        return fail(QStringLiteral("could not make a key"));
    // Readable by its owner alone, and never written over an existing key.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(QStringLiteral("cannot create %1: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    const bool written = !zellori::writeAll(fd, pair->privateKey);
    // close stands first in the condition so that it runs whatever became of the write, and its
    // own failure counts too. Removing the file matters because O_EXCL would make the next attempt
    // fail on the leftover.
    if (::close(fd) != 0 || !written) {
        QFile::remove(path);
        return fail(QStringLiteral("cannot write %1").arg(path));
    }
    std::printf("%s\n", zellori::encodeBase64(pair->publicKey).c_str());
    return 0;
}

int makeFeed(const QStringList& arguments) {
    const std::optional<QByteArray> privateKey = readFile(arguments[0]);
    if (!privateKey || privateKey->size() != 32)
        return fail(QStringLiteral("%1 is not a release key").arg(arguments[0]));
    const std::optional<QByteArray> archive = readFile(arguments[1]);
    if (!archive || archive->isEmpty())
        return fail(QStringLiteral("cannot read the archive %1").arg(arguments[1]));
    UpdateItem update;
    update.version = arguments[2];
    if (update.version.trimmed().isEmpty())
        return fail(QStringLiteral("the version is empty"));
    bool number = false;
    // Text that is no number, or one too large for 64 bits, clears the flag; "0" and "-3" parse
    // but fail the range check.
    update.build = arguments[3].toLongLong(&number);
    if (!number || update.build <= 0)
        return fail(QStringLiteral("the build must be a whole number above 0"));
    update.archive = QUrl(arguments[4], QUrl::StrictMode);
    if (arguments[4].isEmpty() || !update.archive.isValid())
        return fail(QStringLiteral("%1 is not an address").arg(arguments[4]));
    if (arguments.size() > 5) {
        const std::optional<QByteArray> notes = readFile(arguments[5]);
        if (!notes)
            return fail(QStringLiteral("cannot read the notes %1").arg(arguments[5]));
        update.notes = QString::fromUtf8(*notes);
    }
    // Length and signature come from the same bytes in memory, so they agree even if the file
    // changes meanwhile.
    update.archiveLength = archive->size();
    update.archiveSignature = zellori::signUpdateData(*archive, *privateKey);
    if (update.archiveSignature.isEmpty())
        return fail(QStringLiteral("%1 is not a release key").arg(arguments[0]));
    // The item must be complete by now, as the feed's signature is made over its JSON, archive
    // signature included.
    const QByteArray feed = zellori::signUpdateFeed(zellori::updateItemJSON(update), *privateKey);
    std::fwrite(feed.constData(), 1, size_t(feed.size()), stdout);
    std::fputc('\n', stdout);
    // Output is buffered, so an error such as a full disk may show only at the flush.
    return std::fflush(stdout) == 0 ? 0 : fail(QStringLiteral("cannot write the feed"));
}

}  // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 2; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QString command = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (command == QStringLiteral("key") && arguments.size() == 1)
        return makeKey(arguments[0]);
    if (command == QStringLiteral("feed") && (arguments.size() == 5 || arguments.size() == 6))
        return makeFeed(arguments);
    std::fputs(usage, stderr);
    return 2;
}
