#!/bin/bash
# Runs one Claude turn for Zellori: the Claude command-line tool ($CLAUDE) in print mode, with
# zellori-mcp as its only MCP server and only tool, printing its JSON events one per line.
#
# Usage (by the app, in ZELLORI_WORK_DIR): run-claude.sh PROMPT [--resume ID | --session-id UUID]
# Environment: CLAUDE, ZELLORI_RUNTIME_DIR, ZELLORI_PAGE_FILE; for the example site ZELLORI_DEMO=1
# and ZELLORI_PORT. ZELLORI_SKIP_FIXTURE is the app's business: nothing here starts the site.
set -euo pipefail

# The shared part lies beside this script; sourcing it also sets client_dir and the umask.
here=$PWD
[[ ${BASH_SOURCE[0]} != */* ]] || here=${BASH_SOURCE[0]%/*}
source "$here/client-functions.sh"

[ $# -ge 1 ] || fail "usage: run-claude.sh PROMPT [--resume ID | --session-id UUID]"
prompt=$1
shift
# The conversation to continue or to start. The "=" form keeps an identifier that begins with
# "-" from being read as an option of its own.
session=()
case "$#:${1-}" in
  0:) ;;
  2:--resume | 2:--session-id)
    [ -n "$2" ] || fail "$1 needs a conversation identifier"
    session=("$1=$2")
    ;;
  *) fail "usage: run-claude.sh PROMPT [--resume ID | --session-id UUID]" ;;
esac

require_variables CLAUDE ZELLORI_RUNTIME_DIR
[ -x "$CLAUDE" ] || fail "CLAUDE is not a program that can be run: $CLAUDE"
prepare_runtime_dir
export_example_catalog

tool_server=("$client_dir/bin/zellori-mcp")
[ -x "${tool_server[0]}" ] || fail "the tool server ${tool_server[0]} is missing"
[ -z "${ZELLORI_PAGE_FILE-}" ] || tool_server+=(--page-file "$ZELLORI_PAGE_FILE")

# The tool server is the one MCP server Claude sees (--strict-mcp-config); it inherits this
# environment, ZELLORI_CATALOG included.
arguments=''
for argument in "${tool_server[@]:1}"; do
  json_string quoted "$argument"
  arguments+=${arguments:+,}$quoted
done
json_string server_command "${tool_server[0]}"
mcp_config=$ZELLORI_RUNTIME_DIR/claude-mcp.json
write_private_file "$mcp_config" "{\"mcpServers\":{\"zellori\":{\"type\":\"stdio\",\
\"command\":$server_command,\"args\":[$arguments]}}}
"

# The prompt goes in on standard input, so no prompt can be taken for an option and it arrives
# byte for byte; through a pipe, so nothing of it is ever written to disk.
exec < <(printf '%s' "$prompt")

# Tool search would add a deferred-loading placeholder tool to every request, so the model would
# be offered a second tool. Settings given on the command line outrank the environment and the
# user's and the project's settings files (only an administrator's managed settings outrank
# them), so no setting of theirs turns it back on.
exec "$CLAUDE" --print --output-format stream-json --verbose \
  --strict-mcp-config --mcp-config "$mcp_config" \
  --tools "" --allowedTools mcp__zellori__zellori \
  --settings '{"env":{"ENABLE_TOOL_SEARCH":"false"}}' \
  "${session[@]}"
