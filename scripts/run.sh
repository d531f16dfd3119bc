#!/usr/bin/env bash
# Sets up, builds and installs the programs, then runs the app with zellori-host on 127.0.0.1 as
# its chat host, so chats run through the model command-line tools of this computer (the example
# site switched on). Without a display the app runs under Xvfb in its snapshot mode and writes a
# picture of its window instead. PREFIX chooses where the programs go (default ~/.local, or
# /usr/local for root).
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then prefix=${PREFIX:-/usr/local}; else prefix=${PREFIX:-$HOME/.local}; fi
scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
cmake --install build/dev --prefix "$prefix" --strip >/dev/null
echo "Installed into $prefix/bin: $(cd "$prefix/bin" && ls Zellori zellori-* | tr '\n' ' ')"
echo "Attach the tool server to an MCP client as a stdio server: claude mcp add zellori -- \"$prefix/bin/zellori-mcp\""

work=$(mktemp -d)
# The host runs chats only for whoever sends its token: it lives in a folder of the app's user
# alone (mktemp makes it 0700), in a file only that user may read.
secrets=$(mktemp -d)
home=
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work" "$secrets" ${home:+"$home"}
}
trap cleanup EXIT
(umask 077 && head -c 32 /dev/urandom | od -An -tx1 -v | tr -d ' \n' >"$secrets/token")

ZELLORI_DEMO=1 "$prefix/bin/zellori-host" --port-file "$work/port" --token-file "$secrets/token" &
host_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
origin="http://127.0.0.1:$(tr -d '[:space:]' <"$work/port")"
echo "zellori-host serves chat turns on $origin"
for tool in claude codex; do
  command -v "$tool" >/dev/null || echo "Note: no '$tool' command here; its chats will say so until one is installed."
done

app=("$prefix/bin/Zellori")
app_env=(ZELLORI_CHAT_ORIGIN="$origin" ZELLORI_CHAT_TOKEN_FILE="$secrets/token")
if [ "$(id -u)" -eq 0 ]; then
  # The app never runs as root: run it as the unprivileged user nobody, with a new home of its
  # own that no other user can have prepared, and the token readable by nobody alone.
  home=$(mktemp -d)
  chown nobody:nogroup "$home" && chmod 0700 "$home"
  chown -R nobody:nogroup "$secrets"
  echo "Zellori does not run as root; running it as the user nobody (its chats live in $home until it exits)."
  app=(setpriv --reuid=nobody --regid=nogroup --clear-groups -- "${app[@]}")
  app_env+=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share")
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  env "${app_env[@]}" "${app[@]}"
else
  echo "No display here: running the app under Xvfb in its snapshot mode."
  display=99
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done
  # The app may run as another user: its pictures go to a folder of their own.
  shot=$(mktemp -d) && chmod 0777 "$shot"
  env "${app_env[@]}" DISPLAY=":$display" ZELLORI_SNAPSHOT="$shot/zellori-window.png" \
    ZELLORI_SNAPSHOT_MODE=layout "${app[@]}" || true
  kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  cp "$shot"/zellori-window.png* "$caller" && rm -rf "$shot"
  echo "The app's window: $caller/zellori-window.png (the frames of its views: zellori-window.png.layout.json)"
fi
