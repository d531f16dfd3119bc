// A copy of Codex's own model catalog in which every model calls tools directly and has none of
// Codex's built-in tool features, so the only tool a model knows is the one the bridge offers.
#pragma once

#include <filesystem>

#include "zellori_codex/process_environment.h"

namespace zellori::codex {

// Reads "models_cache.json" from Codex's home (`CODEX_HOME`, else ~/.codex), writes the
// changed catalog to `runtimeDirectory`/"direct-models.json" and returns that path.
std::filesystem::path directCatalog(const Environment& environment,
                                    const std::filesystem::path& runtimeDirectory);

}  // namespace zellori::codex
