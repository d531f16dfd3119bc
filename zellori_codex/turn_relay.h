// One Codex turn: the tool server and the Codex app-server as children, a thread whose only
// tool is `zellori`, the prompt as one turn, and every tool call relayed to the tool server.
#pragma once

#include <string>
#include <vector>

#include "zellori_codex/process_environment.h"

namespace zellori::codex {

// Runs the turn for `arguments` (the command line without the program name: the prompt alone)
// and prints its event lines. Returns when the turn completed; throws on every failure.
void run(const std::vector<std::string>& arguments, const Environment& environment);

}  // namespace zellori::codex
