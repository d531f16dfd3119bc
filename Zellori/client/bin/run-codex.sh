#!/bin/bash
# Runs one Codex turn for Zellori through the bridge zellori-codex, which starts the Codex
# app-server ($CODEX) and zellori-mcp itself; its JSON event lines pass through unchanged.
#
# Usage (by the app, in ZELLORI_WORK_DIR): run-codex.sh PROMPT
# Environment: CODEX, ZELLORI_WORK_DIR, ZELLORI_RUNTIME_DIR, ZELLORI_PAGE_FILE,
# ZELLORI_CODEX_RESUME; for the example site ZELLORI_DEMO=1 and ZELLORI_PORT. The bridge hands its
# whole environment on to the tool server, ZELLORI_CATALOG included.
set -euo pipefail

# The shared part lies beside this script; sourcing it also sets client_dir and the umask.
here=$PWD
[[ ${BASH_SOURCE[0]} != */* ]] || here=${BASH_SOURCE[0]%/*}
source "$here/client-functions.sh"

[ $# -eq 1 ] || fail "usage: run-codex.sh PROMPT"

require_variables CODEX ZELLORI_WORK_DIR ZELLORI_RUNTIME_DIR
prepare_runtime_dir
export_example_catalog

bridge=$client_dir/bin/zellori-codex
[ -x "$bridge" ] || fail "the bridge $bridge is missing"
export ZELLORI_MCP=$client_dir/bin/zellori-mcp
[ -x "$ZELLORI_MCP" ] || fail "the tool server $ZELLORI_MCP is missing"

exec "$bridge" "$1"
