// An update archive (a gzip-compressed tar of the app's installed folder): verified against the
// release key before anything is unpacked, unpacked safely beside the installed folder, and
// swapped in for it in one step.
#pragma once

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>

namespace zellori {

// Thrown with a description the user can read; the installed folder is then unchanged.
struct UpdateArchiveError {
    QString description;
};

class UpdateArchive {
public:
    // The file that marks a folder as an installed copy the updater may replace, so that an
    // update can never replace a folder that holds anything else.
    static const QString installMarker;

    // Replaces `installDirectory` by the archive's contents, which must hold a regular file
    // `executableName`. `archive` must carry `signature` of `publicKey`. Throws
    // UpdateArchiveError.
    static QCoro::Task<void> install(QByteArray archive, QByteArray signature, QByteArray publicKey,
                                     QString installDirectory, QString executableName);

    // Why `installDirectory` cannot be updated in place, or "" when it can.
    static QString installProblem(const QString& installDirectory);
};

}  // namespace zellori
