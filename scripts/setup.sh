#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian packages (only the missing ones,
# after one package-list update) and the pinned npm packages of the test clients.
# Safe to run again. Needs root, or sudo for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config g++ clang libclang-rt-14-dev clang-format
  nlohmann-json3-dev libcurl4-openssl-dev liburiparser-dev libicu-dev libssl-dev libsqlite3-dev
  libsimdjson-dev
  libasio-dev libcpp-httplib-dev openssl ca-certificates curl openssh-server openssh-client pkexec polkitd
  qt6-base-dev qcoro-qt6-dev libsecret-1-dev libsecret-tools gnome-keyring dbus-daemon
  qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtqml-workerscript libqt6svg6 adwaita-icon-theme xvfb xauth
  at-spi2-core python3-gi gir1.2-atspi-2.0
  lintian desktop-file-utils appstream librsvg2-bin systemd
  qt6-multimedia-dev gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  gstreamer1.0-pulseaudio pulseaudio pulseaudio-utils espeak-ng ffmpeg pocketsphinx
  pocketsphinx-en-us libpocketsphinx-dev pocketsphinx-testdata
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine diffutils wrk nginx python3
)
# Node.js may come from elsewhere with its own npm; take Debian's only where none is there.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

for client in testing/mcp_client testing/claude_cli; do
  if [ ! -d "$client/node_modules" ] || [ "$client/package-lock.json" -nt "$client/node_modules" ]; then
    (cd "$client" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$client/node_modules"
  fi
done
