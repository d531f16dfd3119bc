#!/usr/bin/env bash
# Sets up, builds and runs every test of the project.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/format.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev
