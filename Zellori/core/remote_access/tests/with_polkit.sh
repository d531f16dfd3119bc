#!/bin/bash
# Runs a command where pkexec works as on a desktop, without touching the machine: as root, in a
# mount namespace of its own with a private system bus, polkitd knowing only the given action,
# and an empty /var/lib, so the owner key folder that the real signer uses lives and dies with
# the run. Where that cannot be done (not root, no mount namespaces, no polkitd) the command runs
# as it is, without ZELLORI_POLKIT_SANDBOX, and the tests that need the prompt skip.
# Usage: with_polkit.sh ACTION_FILE COMMAND [ARGUMENT...]; exits with the command's status.
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 ACTION_FILE COMMAND [ARGUMENT...]" >&2
    exit 2
fi
action=$1
shift

if [[ -z "${ZELLORI_POLKIT_SANDBOX:-}" ]]; then
    if [[ $(id -u) -eq 0 && -x /usr/bin/pkexec && -x /usr/lib/polkit-1/polkitd ]] &&
        unshare --mount true 2>/dev/null; then
        exec env ZELLORI_POLKIT_SANDBOX=1 unshare --mount --propagation private -- "$0" "$action" "$@"
    fi
    exec "$@"
fi

# Inside the namespace: what is mounted here is seen by this command and its children only.
mount -t tmpfs -o mode=0755 zellori-run /run
mount -t tmpfs -o mode=0755 zellori-var-lib /var/lib
mount -t tmpfs -o mode=0755 zellori-actions /usr/share/polkit-1/actions
cp "$action" /usr/share/polkit-1/actions/
mkdir -p /run/dbus
cat >/run/dbus/system.conf <<'CONFIG'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONFIG

bus=
polkit=
stop() {
    for process in $polkit $bus; do
        kill "$process" 2>/dev/null || true
        wait "$process" 2>/dev/null || true
    done
}
trap stop EXIT

# Waits up to five seconds, while PROCESS lives, for COMMAND to succeed: await PROCESS WHAT COMMAND...
await() {
    local process=$1 what=$2
    shift 2
    for _ in $(seq 1 100); do
        "$@" && return 0
        kill -0 "$process" 2>/dev/null || break
        sleep 0.05
    done
    echo "$0: $what did not start" >&2
    exit 1
}
polkitHasItsName() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
        grep -q 'boolean true'
}

dbus-daemon --config-file=/run/dbus/system.conf --nofork --nopidfile 2>/dev/null &
bus=$!
await "$bus" "the system bus" test -S /run/dbus/system_bus_socket
/usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
polkit=$!
# polkitd claims its bus name once it has read the actions.
await "$polkit" polkitd polkitHasItsName

status=0
"$@" || status=$?
exit "$status"
