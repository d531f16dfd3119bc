#!/usr/bin/env bash
# Checks the Debian package scripts/package.sh built: its desktop entry, metainfo, user service
# and the package itself pass Debian's validators, and its programs run from the package's own
# files, unpacked into a temporary root: the app draws its window in layout snapshot mode, the
# tool server answers an MCP initialize and the chat host prints its usage.
# Usage: packaging/tests/check_package.sh [DEB]  (default: the newest dist/zellori_*.deb)
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=${1:-$(ls -t dist/zellori_*.deb 2>/dev/null | head -n 1)}
[ -f "$deb" ] || { echo "check_package.sh: no package; build it with scripts/package.sh" >&2; exit 2; }
app_id=com.brannoc.zellori
failures=0
pass() { echo "ok: $1"; }
fail() {
  echo "FAILED: $1" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"
# The app may run as another user (below); it reads its files from here.
chmod 0755 "$work" "$root"

# Debian's validators.
if desktop-file-validate "$root/usr/share/applications/$app_id.desktop"; then
  pass "desktop-file-validate"
else fail "desktop-file-validate"; fi
if appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml"; then
  pass "appstreamcli validate"
else fail "appstreamcli validate"; fi
# lintian fails on errors; warnings and notes are shown.
if lintian --fail-on error --display-info "$deb"; then
  pass "lintian reports no error"
else fail "lintian"; fi
# The unit as installed, but starting the unpacked host; verify reports unknown keys without
# failing, so anything it says fails the check.
unit=$root/usr/lib/systemd/user/zellori-host.service
mkdir -m 0700 "$work/runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/zellori-host.service"
if verdict=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze verify --user --man=no \
  "$work/zellori-host.service" 2>&1) && [ -z "$verdict" ]; then
  pass "systemd-analyze verify"
else fail "systemd-analyze verify: $verdict"; fi

# What the package holds: the icon in every size under the name the entries give, a manual
# page per program, the user service on the port the app talks to, enabled for every session.
for size in 16 22 24 32 48 64 128 256 512; do
  picture=$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  # A PNG's width and height are the big-endian numbers at bytes 16 to 23.
  dimensions=$(od -An -tu1 -j16 -N8 "$picture" 2>/dev/null | tr -s ' ' | sed 's/^ //')
  [ "$dimensions" = "0 0 $((size / 256)) $((size % 256)) 0 0 $((size / 256)) $((size % 256))" ] ||
    fail "the ${size}x${size} icon ($picture: $dimensions)"
done
[ -s "$root/usr/share/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "the scalable icon"
for program in "$root"/usr/bin/*; do
  [ -s "$root/usr/share/man/man1/$(basename "$program").1.gz" ] ||
    fail "no manual page for $(basename "$program")"
done
[ -f "$root/usr/share/polkit-1/actions/com.brannoc.zellori.owner-sign.policy" ] ||
  fail "the polkit action"
port=$(sed -n 's/^ExecStart=\/usr\/bin\/zellori-host --port \([0-9]*\)$/\1/p' "$unit")
[ -n "$port" ] || fail "the user service does not start /usr/bin/zellori-host on a fixed port"
grep -aq "http://127.0.0.1:$port" "$root/usr/bin/Zellori" ||
  fail "the app does not talk to the host of the user service (port $port)"
[ "$(readlink "$root/usr/lib/systemd/user/default.target.wants/zellori-host.service")" = \
  ../zellori-host.service ] || fail "the user service is not started with the session"
[ "$failures" -eq 0 ] && pass "the package's files"

# The programs, from the unpacked root.
if "$root/usr/bin/zellori-host" --help | grep -q '^usage: zellori-host'; then
  pass "zellori-host --help"
else fail "zellori-host --help"; fi

request='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"check_package","version":"1"}}}'
answer=$(printf '%s\n' "$request" | timeout 30 "$root/usr/bin/zellori-mcp" || true)
if printf '%s' "$answer" | grep -q '"id":1' && printf '%s' "$answer" | grep -q '"serverInfo"'; then
  pass "zellori-mcp answers initialize"
else fail "zellori-mcp initialize: $answer"; fi

# The app never runs as root: as root, the app and its host run as the user nobody, in a home
# and a runtime folder of its own, with nothing else of this environment.
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --); fi
session() {
  local home=$1
  shift
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/share" XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=offscreen \
    "$@"
}
home_for() {
  mkdir -m 0700 "$work/$1" "$work/$1/runtime"
  [ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$work/$1"
  echo "$work/$1"
}

home=$(home_for layout)
if session "$home" ZELLORI_SNAPSHOT="$home/window.png" ZELLORI_SNAPSHOT_MODE=layout \
  timeout 120 "${as_user[@]}" "$root/usr/bin/Zellori" >"$work/app.log" 2>&1 &&
  [ -s "$home/window.png" ] && grep -q '{' "$home/window.png.layout.json"; then
  pass "the app draws its window (layout snapshot)"
else
  cat "$work/app.log" >&2
  fail "the app's layout snapshot"
fi

# A chat as the desktop session has it: the host as its user service starts it (on the fixed
# port, its token in the runtime folder), the app with no setting of its own. The model tool is a
# stand-in that answers every prompt with one line.
home=$(home_for chat)
cat >"$home/claude" <<'STAND_IN'
#!/bin/sh
session=check
for argument; do case $argument in --session-id=* | --resume=*) session=${argument#*=} ;; esac; done
cat >/dev/null
printf '{"type":"system","subtype":"init","session_id":"%s","tools":[],"mcp_servers":[],"model":"check","permissionMode":"default"}\n' "$session"
printf '{"type":"assistant","message":{"type":"message","role":"assistant","model":"check","content":[{"type":"text","text":"Hello from the package"}]},"parent_tool_use_id":null,"session_id":"%s"}\n' "$session"
printf '{"type":"result","subtype":"success","is_error":false,"result":"Hello from the package","session_id":"%s","num_turns":1}\n' "$session"
STAND_IN
chmod 0755 "$home/claude"
[ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$home/claude"
# The app would reach whatever listens there; no other host may.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "127.0.0.1:$port is in use already; the chat check needs it"
fi
# A simple command, so that the process id is the host's: env and setpriv become the host.
env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/runtime" CLAUDE="$home/claude" \
  ZELLORI_SKIP_FIXTURE=1 "${as_user[@]}" "$root/usr/bin/zellori-host" --port "$port" \
  --data-dir "$home/host" >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 100); do
  [ -s "$home/runtime/zellori-host-$port.token" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if session "$home" ZELLORI_SNAPSHOT="$home/chat.png" ZELLORI_SNAPSHOT_PROMPT="Say hello" \
  timeout 120 "${as_user[@]}" "$root/usr/bin/Zellori" >"$work/app.log" 2>&1 &&
  grep -q '"text":"Hello from the package"' "$home/share/Zellori/conversations.json"; then
  pass "a chat runs through the user service's host"
else
  cat "$work/host.log" "$work/app.log" >&2
  fail "a chat through the user service's host"
fi
kill "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=

if [ "$failures" -ne 0 ]; then
  echo "check_package.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "check_package.sh: $deb passes"
