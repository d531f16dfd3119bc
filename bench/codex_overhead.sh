#!/usr/bin/env bash
# Builds and runs the bridge overhead benchmark: median time of one tools/call on zellori-mcp
# directly and through zellori-codex. Pass a build folder (default build/dev) and a call count.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
calls=${2:-1000}
cmake --build "$build" -j2 --target bench_codex_overhead >/dev/null
"$build/bin/bench_codex_overhead" "$calls"
