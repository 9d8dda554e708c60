#!/usr/bin/env bash
# Builds a Release in build-pkg and makes the Debian package from it; prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# dpkg-shlibdeps (dpkg-dev) and file find the shared libraries the package depends on.
. scripts/lib.sh
ensure_packages dpkg-dev file
scripts/build.sh build-pkg -DCMAKE_BUILD_TYPE=Release -DKF_TESTS=OFF
rm -f build-pkg/kachelfang_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
ls "$PWD"/build-pkg/kachelfang_*.deb
