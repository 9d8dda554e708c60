#!/usr/bin/env bash
# Takes the README pictures on a private X server (1024x768, openbox):
#   docs/kachelfang.png          the markers framing a chart on the desktop
#   docs/kachelfang-vorschau.png the preview after Enter, with the captured chart
# Builds into $BUILD_DIR (default: build) only when the program is missing there.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${BUILD_DIR:-build}
bin=$build/bin/kachelfang

if [ "${1:-}" != --inside ]; then
  scripts/install-deps.sh --test
  [ -x "$bin" ] || scripts/build.sh "$build"
  mkdir -p docs
  exec scripts/with-xserver.sh -s 1024x768x24 -- "$0" --inside
fi

tmp=$(mktemp -d /tmp/kachelfang-shots.XXXXXX)
pid=
finish() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || :; wait "$pid" 2>/dev/null || :; fi
  rm -rf "$tmp"
}
trap finish EXIT

# Something worth capturing: a bar chart on a card, fixed so the pictures only
# change when the program does.
font=/usr/share/fonts/truetype/dejavu
convert -size 1024x768 gradient:'#3d6d99-#1b2f45' \
  -fill '#00000040' -draw 'roundrectangle 306,198 726,538 14,14' -blur 0x4 \
  -fill white -draw 'roundrectangle 300,190 720,530 12,12' \
  -font "$font/DejaVuSans-Bold.ttf" -pointsize 22 -fill '#1b2f45' \
  -annotate +326+228 'Sonnenstunden je Monat' \
  -stroke '#9aa7b4' -strokewidth 2 -draw 'line 340,480 690,480' -stroke none \
  -fill '#e63946' -draw 'rectangle 356,400 396,479' \
  -fill '#f4a261' -draw 'rectangle 410,370 450,479' \
  -fill '#e9c46a' -draw 'rectangle 464,320 504,479' \
  -fill '#2a9d8f' -draw 'rectangle 518,280 558,479' \
  -fill '#457b9d' -draw 'rectangle 572,250 612,479' \
  -fill '#8d5fd3' -draw 'rectangle 626,262 666,479' \
  -font "$font/DejaVuSans.ttf" -pointsize 15 -fill '#33414f' \
  -annotate +362+504 Jan -annotate +414+504 Feb -annotate +467+504 Mär \
  -annotate +522+504 Apr -annotate +575+504 Mai -annotate +631+504 Jun \
  "$tmp/desktop.png"
# display exits with 1 even when it has set the background
display -window root "$tmp/desktop.png" || :

"$bin" >"$tmp/kachelfang.log" 2>&1 &
pid=$!
control=$(find_window '^Screenshot$')
top_left=$(find_window '^Links oben$')
bottom_right=$(find_window '^rechts unten$')
if [ -z "$control" ] || [ -z "$top_left" ] || [ -z "$bottom_right" ]; then
  echo "the program's windows did not appear" >&2
  cat "$tmp/kachelfang.log" >&2
  exit 1
fi

# Frame edges (left right top bottom) that the window manager put around a window.
extents() {
  local e
  for _ in $(seq 100); do
    e=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.* = //p' | tr -d ,)
    [ -n "$e" ] && { echo "$e"; return; }
    sleep 0.05
  done
  echo "0 0 0 0"
}
# Moves a window so that its frame's top-left corner lands on x,y, as dragging it would.
place() {
  local l t
  read -r l _ t _ < <(extents "$1")
  xdotool windowmove --sync "$1" $(($2 + l)) $(($3 + t))
}
client_size() { xwininfo -id "$1" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}'; }

# Frame the card: the top-left corner of "Links oben" and the bottom-right
# corner of "rechts unten" a little outside it; the control window below.
read -r l r t b < <(extents "$bottom_right")
read -r w h < <(client_size "$bottom_right")
place "$top_left" 286 174
place "$bottom_right" $((736 - l - w - r)) $((546 - t - h - b))
read -r l r t b < <(extents "$control")
read -r w h < <(client_size "$control")
place "$control" $(((1024 - l - w - r) / 2)) 600
xdotool windowactivate --sync "$control"
sleep 1
shoot() { import -window root -strip "$1"; } # no time stamps: same picture, same file
shoot docs/kachelfang.png

# Enter presses "Vorschau": the three windows go, the maximized preview comes.
xdotool key Return
[ -n "$(find_window '^Vorschau$')" ] || { echo "no preview appeared" >&2; exit 1; }
sleep 1.5
shoot docs/kachelfang-vorschau.png
echo "wrote docs/kachelfang.png and docs/kachelfang-vorschau.png"
