#!/usr/bin/env bash
# Sets up, builds and installs the programs, then tells how to attach the tool server to an MCP
# client. PREFIX (default ~/.local) chooses where they go.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${PREFIX:-$HOME/.local}
scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
cmake --install build/dev --prefix "$prefix" --strip >/dev/null
mcp="$prefix/bin/zellori-mcp"
cat <<TEXT

Installed into $prefix/bin: $(cd "$prefix/bin" && ls zellori-* | tr '\n' ' ')

Attach the tool server to an MCP client as a stdio server:
  Claude Code:  claude mcp add zellori -- "$mcp"
  Any client:   {"mcpServers":{"zellori":{"command":"$mcp","args":[]}}}

Serve chat turns on 127.0.0.1 with your own Claude or Codex command-line tool:
  "$prefix/bin/zellori-host" --port 8080

Or talk to the tool server by hand (one JSON-RPC message per line):
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"zellori","arguments":{"keys":":o zellori://home/"}}}' | "$mcp"
TEXT
