// The turn's event lines on standard output, in the form the app's output parser reads.
#pragma once

#include <nlohmann/json.hpp>

namespace zellori::codex {

// Writes `event` as one compact line (sorted keys, "/" not escaped) in a single write.
void output(const nlohmann::json& event);

}  // namespace zellori::codex
