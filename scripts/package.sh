#!/usr/bin/env bash
# Builds a Release of the program alone in build-pkg and makes the Debian
# package from it; prints its path. Options go to CMake, such as
# -DKF_MAINTAINER="Name <address>" (default: DEBFULLNAME and DEBEMAIL).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# dpkg-shlibdeps (dpkg-dev) and file find the shared libraries the package depends on.
. scripts/lib.sh
ensure_packages dpkg-dev file
# A fresh configuration: the package is what this command says, not what an
# earlier one left in the cache.
rm -f build-pkg/CMakeCache.txt
scripts/build.sh build-pkg -DCMAKE_BUILD_TYPE=Release -DKF_TESTS=OFF "$@"
rm -f build-pkg/kachelfang_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
ls "$PWD"/build-pkg/kachelfang_*.deb
