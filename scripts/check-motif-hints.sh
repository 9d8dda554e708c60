#!/usr/bin/env bash
# Manual check under xfwm4, a window manager that honours Motif hints (openbox,
# which the tests use, ignores them): the markers "Links oben" and "rechts unten"
# must keep their title bar but show no minimize, maximize or close button; the
# control window must keep all three. Prints PASS/FAIL per window and exits 1 on
# any FAIL; the title bars are saved as /tmp/kachelfang-titlebar-*.png.
# Builds into $BUILD_DIR (default: build) only when the program is missing there.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${BUILD_DIR:-build}
bin=$build/bin/kachelfang
theme=/usr/share/themes/Default/xfwm4
stage=${1:-}

if [ -z "$stage" ]; then
  ensure_packages xfwm4 dbus-daemon dbus-bin
  scripts/install-deps.sh --test
  [ -x "$bin" ] || scripts/build.sh "$build"

  # A settings folder of our own, so that the user's xfwm4 settings cannot change
  # what is seen: the default theme, and only the three buttons in question.
  conf=$(mktemp -d /tmp/kachelfang-xfwm4.XXXXXX)
  trap 'rm -rf "$conf"' EXIT
  mkdir -p "$conf/xfce4/xfconf/xfce-perchannel-xml"
  cat >"$conf/xfce4/xfconf/xfce-perchannel-xml/xfwm4.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfwm4" version="1.0">
  <property name="general" type="empty">
    <property name="theme" type="string" value="Default"/>
    <property name="button_layout" type="string" value="|HMC"/>
  </property>
</channel>
EOF
  export XDG_CONFIG_HOME=$conf XDG_CACHE_HOME=$conf/cache XDG_DATA_HOME=$conf/data NO_AT_BRIDGE=1
  # xfwm4 reads its settings through xfconf, which needs a session bus; the bus
  # chatters on stderr, which says nothing about the check.
  status=0
  dbus-run-session -- "$0" --session 2> >(grep -v -e '^dbus-daemon\[' >&2) || status=$?
  exit $status
fi

if [ "$stage" = --session ]; then
  # Our own settings daemon rather than one the bus starts: it writes into the
  # settings folder when it quits, and must have done so before that goes.
  xfconfd=$(sed -n 's/^Exec=//p' /usr/share/dbus-1/services/org.xfce.Xfconf.service)
  "$xfconfd" &
  xfpid=$!
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.xfce.Xfconf 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.05
  done
  status=0
  scripts/with-xserver.sh -w 'xfwm4 --compositor=off' -- "$0" --inside || status=$?
  kill "$xfpid"
  wait "$xfpid" || :
  exit $status
fi

"$bin" >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || :; wait "$pid" 2>/dev/null || :' EXIT

extents() { xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.* = //p' | tr -d ,; }

names=('^Screenshot$' '^Links oben$' '^rechts unten$')
labels=(Screenshot 'Links oben' 'rechts unten')
want=(3 0 0) # buttons expected in the title bar
wins=()
for i in 0 1 2; do
  wins[i]=$(find_window "${names[i]}")
  [ -n "${wins[i]}" ] || { echo "FAIL ${labels[i]}: window did not appear"; exit 1; }
done
# Apart from each other, so that no window hides part of another's title bar.
for i in 0 1 2; do
  for _ in $(seq 100); do [ -n "$(extents "${wins[i]}")" ] && break; sleep 0.05; done
  xdotool windowmove --sync "${wins[i]}" 100 $((100 + 150 * i))
done
sleep 1

# xfwm4 draws each button into a subwindow of the frame the size of the theme's
# button picture; buttons it leaves out stay unmapped.
button=$(identify -format '%wx%h' "$theme/close-active.png")
failed=0
for i in 0 1 2; do
  w=${wins[i]} label=${labels[i]}
  frame=$(xwininfo -children -id "$w" | awk '/Parent window id/{print $4}')
  top=0 bottom=0
  read -r _ _ top bottom < <(extents "$w") || :
  if [ "$frame" = "$(xwininfo -root | awk '/Window id/{print $4}')" ] || [ "$top" -le "$bottom" ]; then
    echo "FAIL $label: no title bar"
    failed=1
    continue
  fi
  buttons=0
  for c in $(xwininfo -children -id "$frame" | awk '$1 ~ /^0x/{print $1}'); do
    xwininfo -id "$c" | awk -v size="$button" '
      /Map State/ { mapped = $3 == "IsViewable" }
      /Relative upper-left Y/ { y = $4 }
      /Width/ { w = $2 } /Height/ { h = $2 }
      END { exit !(mapped && y == 0 && w "x" h == size) }' && buttons=$((buttons + 1))
  done
  read -r fx fy fw < <(xwininfo -id "$frame" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width/{w=$2} END{print x, y, w}')
  shot=/tmp/kachelfang-titlebar-${label// /-}.png
  import -window root -crop "${fw}x${top}+${fx}+${fy}" +repage "$shot"
  if [ "$buttons" -eq "${want[i]}" ]; then
    echo "PASS $label: $buttons of 3 buttons in the title bar ($shot)"
  else
    echo "FAIL $label: $buttons of 3 buttons in the title bar, expected ${want[i]} ($shot)"
    failed=1
  fi
done
exit $failed
