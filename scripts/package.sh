#!/usr/bin/env bash
# Builds the Debian package dist/zellori_<version>_<arch>.deb from the `package` preset: the dev
# build's compiler flags (so ccache serves all but the few files it changes) without the tests,
# installed in /usr, with the user's own zellori-host on a fixed loopback port as the chat host.
# packaging/tests/check_package.sh checks the package.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset package >/dev/null
cmake --build --preset package
rm -rf dist/_CPack_Packages
cpack --config build/package/CPackConfig.cmake -B "$PWD/dist" >/dev/null
# CPack's work folder holds a second copy of everything.
rm -rf dist/_CPack_Packages
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/package/CPackConfig.cmake)
echo "Built dist/zellori_${version}_$(dpkg --print-architecture).deb"
