#!/usr/bin/env bash
# tst_install.sh CMAKE BUILD_DIR: installs the build into an empty folder and
# checks that exactly the program, its clipboard helper (where the program looks
# for it), the desktop entry and the icons land there: no tests, no benchmarks.
set -euo pipefail
cmake=$1 build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

expected='bin/kachelfang
lib/kachelfang/kachelfang-clipboard
share/applications/kachelfang.desktop
share/icons/hicolor/256x256/apps/kachelfang.png
share/icons/hicolor/48x48/apps/kachelfang.png
share/icons/hicolor/scalable/apps/kachelfang.svg'
actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "installed files differ from the expected ones (< expected, > installed):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
for f in bin/kachelfang lib/kachelfang/kachelfang-clipboard; do
  [ -x "$prefix/$f" ] || { echo "$f is not executable"; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/kachelfang.desktop"
fi
echo "installed as expected"
