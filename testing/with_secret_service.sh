#!/bin/bash
# Runs a command against a private Secret Service: its own D-Bus session and a gnome-keyring
# whose files live in a throwaway folder, so the user's own keyring is never read or changed.
# Usage: with_secret_service.sh COMMAND [ARGUMENT...]; exits with the command's status.
set -euo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARGUMENT...]" >&2
    exit 2
fi

if [[ -z "${ZELLORI_INSIDE_PRIVATE_SESSION:-}" ]]; then
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/zellori-secrets.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir -m 0700 "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" \
        "$scratch/runtime"
    status=0
    HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
        XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime" \
        ZELLORI_INSIDE_PRIVATE_SESSION=1 \
        dbus-run-session -- "$0" "$@" || status=$?
    exit "$status"
fi

# Inside the private session bus. A fresh random password creates and unlocks the login keyring.
password=$(head -c 24 /dev/urandom | base64)
gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null \
    <<<"$password" &
keyring=$!
stop_keyring() {
    kill "$keyring" 2>/dev/null || true
    wait "$keyring" 2>/dev/null || true
}
trap stop_keyring EXIT

# The daemon claims the Secret Service's bus name once it is ready.
for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'; then
        break
    fi
    if ! kill -0 "$keyring" 2>/dev/null; then
        echo "$0: gnome-keyring-daemon did not start" >&2
        exit 1
    fi
    sleep 0.05
done

status=0
"$@" || status=$?
exit "$status"
