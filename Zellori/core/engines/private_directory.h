// Directories only the user can enter (mode 0700), created with their parents.
#pragma once

#include <optional>

#include <QString>

#include "Zellori/core/engines/engine_error.h"

namespace zellori {

// Creates `path` and any missing parents; every directory it creates gets mode 0700. An existing
// directory is left as it is.
std::optional<EngineError> createPrivateDirectory(const QString& path);

}  // namespace zellori
