#!/usr/bin/env bash
# Load benchmark of zellori-fixture on loopback: request rate of GET /search?q=abc against nginx
# serving a static JSON body of the same size (both on one core, one worker, Connection: close);
# resident memory after 1,000 and after 100,000 requests; latency of a normal request while 500
# idle connections are held open, and the 408 each idle one gets. Prints medians and ratios.
# Usage: bench/fixture_load.sh [BUILD_DIR]   (default: build/dev; needs wrk, nginx, python3)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
fixture="$(realpath "$build/bin/zellori-fixture")"
[ -x "$fixture" ] || { echo "build the zellori-fixture target in $build first" >&2; exit 1; }
seconds=5   # per wrk round
rounds=3    # rounds per server, alternating; the median is reported
connections=16

work="$(mktemp -d)"
chmod 755 "$work"  # nginx's worker may run as another user and must read the body
pids=()
cleanup() {
  for pid in "${pids[@]+"${pids[@]}"}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]+"${pids[@]}"}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the fixture pinned to core 0 with its log in $work/$1.log; sets fixture_pid and port.
start_fixture() {
  rm -f "$work/port"
  taskset -c 0 "$fixture" 0 --port-file "$work/port" 2>"$work/$1.log" &
  fixture_pid=$!
  pids+=("$fixture_pid")
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port="$(cat "$work/port")"
}

# Stops one process this script started and forgets it, so cleanup never signals a reused pid.
stop() {
  kill "$1"
  wait "$1" 2>/dev/null || true
  local kept=() pid
  for pid in "${pids[@]+"${pids[@]}"}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]+"${kept[@]}"}")
}

# The body of a GET; fails unless the answer is 200.
fetch() {
  python3 -c 'import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1]).read())' "$1"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Requests per second of one wrk round, wrk on core 1.
rate() {
  taskset -c 1 wrk -t1 -c"$connections" -d"${seconds}s" -H 'Connection: close' "$1" |
    awk '/^Requests\/sec:/ { print $2 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# --- request rate against nginx ---------------------------------------------------------------
start_fixture rate
fixture_url="http://127.0.0.1:$port/search?q=abc"
mkdir -p "$work/www"
fetch "$fixture_url" >"$work/www/search.json"
nginx_port="$(free_port)"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  keepalive_timeout 0;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /search { default_type application/json; alias $work/www/search.json; }
  }
}
CONF
taskset -c 0 nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
nginx_url="http://127.0.0.1:$nginx_port/search?q=abc"
for _ in $(seq 100); do fetch "$nginx_url" >/dev/null 2>&1 && break; sleep 0.1; done
cmp -s <(fetch "$nginx_url") "$work/www/search.json" || { echo "nginx does not serve the body" >&2; exit 1; }

ours=() theirs=()
for _ in $(seq "$rounds"); do
  ours+=("$(rate "$fixture_url")")
  theirs+=("$(rate "$nginx_url")")
done
stop "$nginx_pid"
stop "$fixture_pid"
ours_median="$(printf '%s\n' "${ours[@]}" | median)"
theirs_median="$(printf '%s\n' "${theirs[@]}" | median)"
echo "GET /search?q=abc, $(wc -c <"$work/www/search.json") byte body, wrk -t1 -c$connections, ${seconds}s x $rounds rounds"
printf '  %-22s %12s req/s   (rounds: %s)\n' "zellori-fixture" "$ours_median" "${ours[*]}"
printf '  %-22s %12s req/s   (rounds: %s)\n' "nginx, one worker" "$theirs_median" "${theirs[*]}"
awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN { printf "  ratio fixture/nginx    %12.2f   (goal: at least 0.50)\n", a / b }'

# --- memory after 1,000 and 100,000 requests ----------------------------------------------------
# wrk stops sending after REQUESTS answers; the fixture logs one line per request, which tells
# when they have all been served.
cat >"$work/stop.lua" <<'LUA'
local count = 0
local limit = tonumber(os.getenv("REQUESTS"))
response = function(status, headers, body)
  count = count + 1
  if count >= limit then wrk.thread:stop() end
end
LUA
requests_until() {
  local target="$1" before
  before="$(wc -l <"$work/memory.log")"
  REQUESTS=$((target - before)) taskset -c 1 wrk -t1 -c"$connections" -d120s \
    -H 'Connection: close' -s "$work/stop.lua" "http://127.0.0.1:$port/search?q=abc" >/dev/null &
  local wrk_pid=$!
  pids+=("$wrk_pid")
  for _ in $(seq 1200); do
    [ "$(wc -l <"$work/memory.log")" -gt "$target" ] && break
    sleep 0.1
  done
  stop "$wrk_pid"
}
start_fixture memory
requests_until 1000
rss_1k="$(rss_kb "$fixture_pid")"
requests_until 10000
rss_10k="$(rss_kb "$fixture_pid")"
requests_until 100000
rss_100k="$(rss_kb "$fixture_pid")"
served=$(($(wc -l <"$work/memory.log") - 1))
echo "Resident memory of zellori-fixture (VmRSS)"
printf '  after %7d requests %8s kB\n' 1000 "$rss_1k" 10000 "$rss_10k" "$served" "$rss_100k"

# --- 500 idle connections -----------------------------------------------------------------------
python3 - "$port" <<'PY'
import socket, statistics, sys, time

port = int(sys.argv[1])

def request_ms():
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /search?q=abc HTTP/1.1\r\n\r\n")
        while s.recv(65536):
            pass
    return (time.perf_counter() - start) * 1000

baseline = statistics.median(request_ms() for _ in range(50))
idle = []
opened = time.monotonic()
for _ in range(500):
    idle.append(socket.create_connection(("127.0.0.1", port)))
loaded = statistics.median(request_ms() for _ in range(50))
print("Normal request, median of 50 (ms)")
print(f"  without idle connections   {baseline:8.3f}")
print(f"  with 500 idle connections  {loaded:8.3f}   (difference {loaded - baseline:+.3f})")

timed_out, waits = 0, []
for s in idle:
    s.settimeout(max(0.1, opened + 25 - time.monotonic()))
    try:
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        if answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"):
            timed_out += 1
            waits.append(time.monotonic() - opened)
    except socket.timeout:
        pass
    s.close()
print(f"Idle connections answered 408: {timed_out} of 500"
      + (f", {min(waits):.1f} to {max(waits):.1f} s after opening" if waits else ""))
PY
stop "$fixture_pid"
