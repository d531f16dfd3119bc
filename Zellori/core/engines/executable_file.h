// Whether a path names a program this process may start: a regular file it may execute.
#pragma once

#include <QFileInfo>
#include <QString>

namespace zellori {

inline bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

}  // namespace zellori
