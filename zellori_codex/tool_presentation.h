// How the tool server's one tool is shown to Codex: checked from the tool list, declared at
// thread start or injected into a thread, and its call results converted to Codex's form.
#pragma once

#include <nlohmann/json.hpp>

namespace zellori::codex {

// The one `zellori` tool definition of a "tools/list" result; fails unless the list holds
// exactly that tool with an object "inputSchema".
nlohmann::json onlyTool(const nlohmann::json& toolsListResult);

// The dynamic tool specification given to "thread/start".
nlohmann::json dynamicSpec(const nlohmann::json& definition);

// The developer item that declares the tool to a thread through "thread/inject_items".
nlohmann::json injection(const nlohmann::json& definition);

// A "tools/call" result as the result of Codex's dynamic tool call.
nlohmann::json toolOutput(const nlohmann::json& toolsCallResult);

}  // namespace zellori::codex
