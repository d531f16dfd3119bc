#!/bin/bash
# Runs a view test program where a screen reader could see it: on a private X server (Xvfb) with
# a private D-Bus session, whose accessibility bus the at-spi2-core bus launcher starts on demand,
# and with Qt's AT-SPI bridge always on. Without Xvfb or dbus-run-session the program runs as it
# is, and the tests that need a screen reader's view skip and say why.
# Usage: with_accessibility.sh COMMAND [ARGUMENT...]; exits with the command's status.
set -euo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARGUMENT...]" >&2
    exit 2
fi

# On a real X server Qt draws through Mesa's GL (llvmpipe), and the AT-SPI bridge gives every item
# QML attached objects; both keep allocations until the process ends that LeakSanitizer would
# report. The same views are leak-checked in the offscreen view tests, so not here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# Listing the tests needs none of it.
for argument in "$@"; do
    if [[ "$argument" == --gtest_list_tests ]]; then
        exec "$@"
    fi
done

if [[ -n "${ZELLORI_INSIDE_ACCESSIBILITY_SESSION:-}" ]]; then
    # Inside the private session bus: asking for the accessibility bus starts it (the
    # at-spi2-core bus launcher), which Qt's bridge only looks for once it runs.
    if ! reply=$(dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.a11y.Bus.GetAddress 2>&1); then
        echo "$0: no accessibility bus: $reply" >&2
        ZELLORI_ACCESSIBILITY_MISSING=at-spi2-core exec "$@"
    fi
    status=0
    "$@" || status=$?
    exit "$status"
fi

for program in Xvfb dbus-run-session; do
    if ! command -v "$program" >/dev/null; then
        ZELLORI_ACCESSIBILITY_MISSING="$program" exec "$@"
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zellori-accessibility.XXXXXX")
mkdir -m 0700 "$scratch/runtime" "$scratch/home"
server=""
stop_server() {
    if [[ -n "$server" ]]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap stop_server EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 3>"$scratch/display" \
    >"$scratch/xvfb.log" 2>&1 &
server=$!
display=""
read -r -t 20 display <"$scratch/display" || true
if [[ -z "$display" ]]; then
    echo "$0: Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
fi

status=0
DISPLAY=":$display" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    ZELLORI_TEST_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    ZELLORI_INSIDE_ACCESSIBILITY_SESSION=1 \
    dbus-run-session -- "$0" "$@" || status=$?
exit "$status"
