#!/usr/bin/env bash
# tst_install.sh CMAKE BUILD_DIR: installs the build into an empty folder and
# checks that exactly the program, its clipboard helper (where the program looks
# for it), the desktop entry, the icons, the listing for software centres, the
# manual page and the copyright file land there: no tests, no benchmarks. Then
# checks the desktop entry, the listing, the manual page and the copyright file
# themselves.
set -euo pipefail
cmake=$1 build=$2
docs=$(cd "$(dirname "$0")/../docs" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

metainfo=share/metainfo/io.github.kachelfang.Kachelfang.metainfo.xml
expected="bin/kachelfang
lib/kachelfang/kachelfang-clipboard
share/applications/kachelfang.desktop
share/icons/hicolor/256x256/apps/kachelfang.png
share/icons/hicolor/48x48/apps/kachelfang.png
share/icons/hicolor/scalable/apps/kachelfang.svg
share/man/man1/kachelfang.1.gz
share/doc/kachelfang/copyright
$metainfo"
actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$(echo "$expected" | LC_ALL=C sort)" ]; then
  echo "installed files differ from the expected ones (< expected, > installed):"
  diff <(echo "$expected" | LC_ALL=C sort) <(echo "$actual") || true
  exit 1
fi
for f in bin/kachelfang lib/kachelfang/kachelfang-clipboard; do
  [ -x "$prefix/$f" ] || { echo "$f is not executable"; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/kachelfang.desktop"
fi
# One main category, or menus may list the program twice.
categories=$(sed -n 's/^Categories=//p' "$prefix/share/applications/kachelfang.desktop")
main=$(tr ';' '\n' <<<"$categories" | grep -cxE 'AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility' || true)
[ "$main" = 1 ] || { echo "the desktop entry names $main main categories: $categories"; exit 1; }
# The launcher names the installed program by its full path and asks for
# KWin's own screenshots: KWin lets only a program so named have them. A
# prefix with a blank is quoted.
launcher_key() { sed -n "s/^$1=//p" "$2"; }
[ "$(launcher_key Exec "$prefix/share/applications/kachelfang.desktop")" = "$prefix/bin/kachelfang" ] \
  || { grep '^Exec=' "$prefix/share/applications/kachelfang.desktop"; echo "the launcher does not name $prefix/bin/kachelfang"; exit 1; }
[ "$(launcher_key X-KDE-DBUS-Restricted-Interfaces "$prefix/share/applications/kachelfang.desktop")" = org.kde.KWin.ScreenShot2 ] \
  || { echo "the launcher does not ask for KWin's screenshots"; exit 1; }
blank="$prefix/mein Ordner"
"$cmake" --install "$build" --prefix "$blank" >/dev/null
[ "$(launcher_key Exec "$blank/share/applications/kachelfang.desktop")" = "\"$blank/bin/kachelfang\"" ] \
  || { grep '^Exec=' "$blank/share/applications/kachelfang.desktop"; echo "the launcher does not quote $blank/bin/kachelfang"; exit 1; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$blank/share/applications/kachelfang.desktop"
fi
rm -rf "$blank"

# The listing: valid without fetching anything, in English and German, for the
# desktop entry that is installed, and with the pictures that docs/ holds.
command -v appstreamcli >/dev/null || { echo "appstreamcli is missing (Debian package appstream)"; exit 1; }
appstreamcli validate --no-net --pedantic "$prefix/$metainfo" >"$prefix/validate.log" 2>&1 \
  || { cat "$prefix/validate.log"; echo "the listing does not validate"; exit 1; }
listing=$(cat "$prefix/$metainfo")
desktop_id=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' <<<"$listing")
[ -e "$prefix/share/applications/$desktop_id" ] || { echo "the listing names $desktop_id, which is not installed"; exit 1; }
for lang in '' ' xml:lang="de"'; do
  for tag in summary p caption; do
    grep -q "<$tag$lang>" <<<"$listing" || { echo "the listing has no <$tag$lang>"; exit 1; }
  done
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
release=$(sed -n 's|.*<release version="\([^"]*\)" date="[0-9-]*"/>.*|\1|p' <<<"$listing")
[ -n "$version" ] && [ "$release" = "$version" ] \
  || { echo "the listing's release is \"$release\", the project's version \"$version\""; exit 1; }
pictures=$(sed -n 's|.*<image type="source" width="\([0-9]*\)" height="\([0-9]*\)">.*/\([^/<]*\)</image>.*|\3 \1 \2|p' <<<"$listing")
[ "$(wc -l <<<"$pictures")" = "$(find "$docs" -name '*.png' | wc -l)" ] \
  || { echo "the listing's screenshots are not the pictures in docs/"; exit 1; }
while read -r name width height; do
  [ -f "$docs/$name" ] || { echo "screenshot $name is not in docs/"; exit 1; }
  # A PNG's width and height: big-endian words at bytes 16 and 20.
  size=$(od -An -tu1 -j16 -N8 "$docs/$name" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
  [ "$size" = "$width $height" ] || { echo "screenshot $name is $size, the listing says $width $height"; exit 1; }
done <<<"$pictures"

# The manual page: found by man, its name line read by the index, no warnings
# from the formatter, in German, and naming every option and the helper's place.
page=$prefix/share/man/man1/kachelfang.1.gz
[ "$(lexgrog "$page" | sed 's/^[^:]*: //')" = '"kachelfang - einen Bildschirmausschnitt aufnehmen, speichern und skalieren"' ] \
  || { lexgrog "$page"; echo "the manual page's name line is not read"; exit 1; }
warnings=$(MANPATH="$prefix/share/man" MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w kachelfang 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; echo "the manual page has formatting warnings"; exit 1; }
text=$(MANPATH="$prefix/share/man" MANWIDTH=200 LC_ALL=C.UTF-8 man kachelfang 2>/dev/null)
for words in 'BESCHREIBUNG' 'OPTIONEN' 'DESKTOPS' '-h, --help' '-v, --version' 'Wayland' \
             '/usr/lib/kachelfang/kachelfang-clipboard'; do
  grep -qF -- "$words" <<<"$text" || { echo "the manual page does not say \"$words\""; exit 1; }
done
# The copyright file: Debian's machine-readable form, every paragraph of files
# with its holders and licence.
copyright=$prefix/share/doc/kachelfang/copyright
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] \
  || { echo "the copyright file is not in Debian's machine-readable form"; exit 1; }
awk '/^Files:/ { files++ } /^Copyright:/ { holders++ } /^License:/ { licences++ }
     END { exit !(files > 0 && holders == files && licences >= files) }' "$copyright" \
  || { echo "the copyright file lacks holders or licences"; exit 1; }
echo "installed as expected"
