// Directories only the user can enter, created with their parents.
#include "Zellori/core/engines/private_directory.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

namespace zellori {

// Walks the absolute path from the root down: for `/a/b` it tries `/`, `/a`, then `/a/b`, and
// stops at the first failure. Directories made before that stay.
std::optional<EngineError> createPrivateDirectory(const QString& path) {
    std::filesystem::path target = std::filesystem::absolute(path.toStdString());
    std::filesystem::path current;
    for (const auto& part : target) {
        current /= part;
        // `EEXIST` is also reported for a plain file, hence the directory check, which follows
        // links.
        if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) {
            if (std::filesystem::is_directory(current))
                continue;
            // Makes the message say "not a directory" instead of "exists".
            errno = ENOTDIR;
        }
        return platformError(QStringLiteral("Cannot create the folder %1: %2")
                                 .arg(QString::fromStdString(current.string()),
                                      QString::fromLocal8Bit(std::strerror(errno))));
    }
    return std::nullopt;
}

}  // namespace zellori
