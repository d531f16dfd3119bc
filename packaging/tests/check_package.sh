#!/usr/bin/env bash
# Checks the Debian package scripts/package.sh built: its desktop entry, metainfo, services, the
# nginx site and the package itself pass Debian's validators, and its programs run from the
# package's own files, unpacked into a temporary root: the app draws its window in layout
# snapshot mode, the tool server answers an MCP initialize, a chat runs through the user
# service's host, and one through nginx to the host as the server's system service runs it.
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
server_pid=
nginx_pid=
cleanup() {
  for pid in "$host_pid" "$server_pid" "$nginx_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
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
# The server's system service likewise, with the unpacked options file; its exposure (0 to 100)
# stays that of a service that confines itself.
server_unit=$root/usr/lib/systemd/system/zellori-host-server.service
sed -e "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" \
  -e "s|^EnvironmentFile=/etc/|EnvironmentFile=$root/etc/|" "$server_unit" \
  >"$work/zellori-host-server.service"
if verdict=$(systemd-analyze verify --man=no "$work/zellori-host-server.service" 2>&1) &&
  [ -z "$verdict" ]; then
  pass "systemd-analyze verify (the system service)"
else fail "systemd-analyze verify of the system service: $verdict"; fi
if verdict=$(systemd-analyze security --offline=true --threshold=40 \
  "$work/zellori-host-server.service" 2>&1); then
  pass "systemd-analyze security (the system service)"
else fail "systemd-analyze security of the system service: $(tail -n 1 <<<"$verdict")"; fi
# The site as shipped but for the certificate, which is a throwaway one for the name it serves.
site=$root/usr/share/doc/zellori/examples/nginx/zellori-host
server_name=$(sed -n 's/^[[:space:]]*server_name[[:space:]]\+\([^;[:space:]]*\).*/\1/p' "$site")
mkdir "$work/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=$server_name" -addext "subjectAltName=DNS:$server_name" \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/certificate.pem" 2>"$work/nginx/openssl.log" ||
  cat "$work/nginx/openssl.log" >&2
# nginx of this machine in a folder of its own, in the foreground, one process: its process id
# is the one to stop.
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $work/nginx/site.conf;
}
NGINX
nginx_site() {
  sed -e "s|^\([[:space:]]*ssl_certificate\)[[:space:]].*|\1 $work/nginx/certificate.pem;|" \
    -e "s|^\([[:space:]]*ssl_certificate_key\)[[:space:]].*|\1 $work/nginx/key.pem;|" \
    "$@" "$site" >"$work/nginx/site.conf"
}
nginx_site
if nginx -t -q -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"; then
  pass "nginx -t (the site)"
else fail "nginx -t: $(cat "$work/nginx/error.log")"; fi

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
# The app loads its microphone from beside its folder when the user first records.
[ -n "$(find "$root/usr/lib" -path '*/zellori/zellori_microphone.so')" ] ||
  fail "the microphone module"
port=$(sed -n 's/^ExecStart=\/usr\/bin\/zellori-host --port \([0-9]*\)$/\1/p' "$unit")
[ -n "$port" ] || fail "the user service does not start /usr/bin/zellori-host on a fixed port"
grep -aq "http://127.0.0.1:$port" "$root/usr/bin/Zellori" ||
  fail "the app does not talk to the host of the user service (port $port)"
[ "$(readlink "$root/usr/lib/systemd/user/default.target.wants/zellori-host.service")" = \
  ../zellori-host.service ] || fail "the user service is not started with the session"
# The system service is the administrator's to enable; the package's postinst makes its user, as
# here in a root of its own, with the service's state folder as home.
[ -z "$(find "$root/usr/lib/systemd/system" -name '*.wants' -o -name '*.requires')" ] ||
  fail "the package enables the system service"
grep -qx '/etc/default/zellori-host' "$work/control/conffiles" 2>/dev/null ||
  fail "/etc/default/zellori-host is not a conffile"
sysroot=$work/sysroot
mkdir -p "$sysroot/etc" "$sysroot/usr/lib/sysusers.d"
cp "$root/usr/lib/sysusers.d/zellori-host.conf" "$sysroot/usr/lib/sysusers.d/"
service_user=$(sed -n 's/^User=//p' "$server_unit")
state_folder=/var/lib/$(sed -n 's/^StateDirectory=//p' "$server_unit")
DPKG_ROOT=$sysroot sh "$work/control/postinst" configure >/dev/null 2>&1 || true
grep -q "^$service_user:x:[0-9]*:[0-9]*:[^:]*:$state_folder:/usr/sbin/nologin\$" \
  "$sysroot/etc/passwd" 2>/dev/null || fail "the postinst does not make the user $service_user"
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
cat >"$work/claude" <<'STAND_IN'
#!/bin/sh
session=check
for argument; do case $argument in --session-id=* | --resume=*) session=${argument#*=} ;; esac; done
cat >/dev/null
printf '{"type":"system","subtype":"init","session_id":"%s","tools":[],"mcp_servers":[],"model":"check","permissionMode":"default"}\n' "$session"
printf '{"type":"assistant","message":{"type":"message","role":"assistant","model":"check","content":[{"type":"text","text":"Hello from the package"}]},"parent_tool_use_id":null,"session_id":"%s"}\n' "$session"
printf '{"type":"result","subtype":"success","is_error":false,"result":"Hello from the package","session_id":"%s","num_turns":1}\n' "$session"
STAND_IN
chmod 0755 "$work/claude"
# The app would reach whatever listens there; no other host may.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "127.0.0.1:$port is in use already; the chat check needs it"
fi
# A simple command, so that the process id is the host's: env and setpriv become the host.
env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/runtime" CLAUDE="$work/claude" \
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

# A server as its system service runs it: the host with the service's command line, environment
# and folders (in a temporary root, on free loopback ports) and the options of the options file;
# nginx with the site in front of it; an account the administrator adds as the service's user
# while the host runs. Each request goes in chunks, which nginx must pass on with a length.
server_failures=$failures
server=$work/server
mkdir -m 0755 "$server" "$server/lib" "$server/run"
specifiers() { sed -e "s|%S|$server/lib|g" -e "s|%t|$server/run|g"; }
unit_value() { sed -n "s/^$1=//p" "$server_unit" | specifiers; }
state=$server/lib/$(unit_value StateDirectory)
runtime=$server/run/$(unit_value RuntimeDirectory)
mkdir -m "$(unit_value StateDirectoryMode)" "$state"
mkdir -m "$(unit_value RuntimeDirectoryMode)" "$runtime"
[ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$state" "$runtime"
read -ra unit_environment <<<"$(unit_value Environment)"
options=$(sh -c '. "$1" && printf "%s" "$ZELLORI_HOST_OPTIONS"' sh "$root/etc/default/zellori-host")
command_line=$(unit_value ExecStart)
read -ra arguments <<<"${command_line//\$ZELLORI_HOST_OPTIONS/$options}"
upstream=$(sed -n 's|^[[:space:]]*proxy_pass[[:space:]]\+http://\([^/;]*\).*|\1|p' "$site")
server_arguments=("$root${arguments[0]}")
for ((i = 1; i < ${#arguments[@]}; i++)); do
  case ${arguments[i]} in
    --listen)
      i=$((i + 1))
      [ "${arguments[i]}" = "$upstream" ] ||
        fail "the host listens on ${arguments[i]}; the nginx site passes requests to $upstream"
      server_arguments+=(--listen "${upstream%:*}:0" --port-file "$runtime/port")
      ;;
    --relay-listen)
      i=$((i + 1))
      server_arguments+=(--relay-listen 127.0.0.1:0 --relay-port-file "$runtime/relay-port")
      ;;
    *) server_arguments+=("${arguments[i]}") ;;
  esac
done
env -i PATH=/usr/bin:/bin "${unit_environment[@]}" CLAUDE="$work/claude" ZELLORI_SKIP_FIXTURE=1 \
  "${as_user[@]}" "${server_arguments[@]}" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$runtime/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$runtime/port" ] || fail "the system service's host does not start"
[ -s "$runtime/relay-port" ] || fail "the system service's host does not relay SSH"
# As the administrator adds an account:
#   sudo -u zellori-host zellori-host user add NAME --data-dir /var/lib/zellori-host
credential=$(env -i PATH=/usr/bin:/bin HOME="$state" "${as_user[@]}" \
  "$root/usr/bin/zellori-host" user add check --data-dir "$state" 2>>"$work/server.log") ||
  fail "zellori-host user add"

# nginx on a free port of 127.0.0.1 alone, passing requests to the host's port.
nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
host_address=${upstream%:*}:$(cat "$runtime/port" 2>/dev/null)
nginx_site -e '/^[[:space:]]*listen[[:space:]]\+\[/d' \
  -e "s/^\([[:space:]]*listen[[:space:]]\+\)443\b/\1127.0.0.1:$nginx_port/" \
  -e "s|^\([[:space:]]*proxy_pass[[:space:]]\+http://\)[^/;]*|\1$host_address|"
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
# REQUEST DESCRIPTION EXPECTED-STATUS CREDENTIAL PATH CONTENT-TYPE [curl arguments]
request() {
  local description=$1 expected=$2 credential=$3 path=$4 type=$5 status
  shift 5
  status=$(curl -sS --max-time 120 --cacert "$work/nginx/certificate.pem" \
    --resolve "$server_name:$nginx_port:127.0.0.1" -H "Authorization: Bearer $credential" \
    -H "Content-Type: $type" -H 'Transfer-Encoding: chunked' -o "$work/answer" \
    -w '%{http_code}' "$@" "https://$server_name:$nginx_port$path") || true
  if [ "$status" = "$expected" ]; then
    pass "$description"
  else
    fail "$description: HTTP $status $(head -c 300 "$work/answer" 2>/dev/null)"
  fi
}
turn() {
  printf '{"engine":"claude","threadId":"%s","text":"Say hello"}' \
    "$(cat /proc/sys/kernel/random/uuid)"
}
unknown=$(printf '%064d' 0)
request "a chat turn through nginx with an account's credential" 200 "$credential" /chat/turn \
  application/json --data-binary "$(turn)"
grep -q 'Hello from the package' "$work/answer" || fail "the turn's answer: $(cat "$work/answer")"
request "a credential of no account is refused through nginx" 401 "$unknown" /chat/turn \
  application/json --data-binary "$(turn)"
request "a web page's Origin reaches the host through nginx, which refuses it" 403 \
  "$credential" /chat/turn application/json -H "Origin: https://$server_name" \
  --data-binary "$(turn)"
# The largest recording the host takes passes nginx and reaches the host's credential check.
largest=$(sed -n "s/.*maximumRecordingBytes = \([0-9']*\);/\1/p" \
  Zellori/core/voice/recording_limit.h | tr -d "'")
[ -n "$largest" ] || fail "no largest recording in Zellori/core/voice/recording_limit.h"
request "the largest recording passes nginx" 401 "$unknown" /chat/transcribe audio/mp4 \
  --data-binary @- < <(head -c "${largest:-0}" /dev/zero)
[ "$failures" -eq "$server_failures" ] || cat "$work/server.log" "$work/nginx/error.log" >&2
for pid in "$nginx_pid" "$server_pid"; do
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
nginx_pid=
server_pid=

if [ "$failures" -ne 0 ]; then
  echo "check_package.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "check_package.sh: $deb passes"
