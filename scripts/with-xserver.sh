#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with the openbox window manager,
# and stops both again on every path.
#   with-xserver.sh [-s WxHxD] [-n] [-w WM] [-- ] command args...
#   -s  screen geometry and depth (default 1024x768x24)
#   -n  no window manager
#   -w  window manager command (default openbox)
#   -x  extra Xvfb argument (repeatable)
set -u
screen=1024x768x24
wm=openbox
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    -s) screen=$2; shift 2 ;;
    -n) wm=; shift ;;
    -w) wm=$2; shift 2 ;;
    -x) extra+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [-s WxHxD] [-n] [-w WM] -- command..." >&2; exit 2; }

tmp=$(mktemp -d /tmp/kachelfang-x.XXXXXX)
xpid= wmpid=
cleanup() {
  # a test may have stopped the window manager to slow it down
  [ -n "$wmpid" ] && kill -CONT "$wmpid" 2>/dev/null
  [ -n "$wmpid" ] && kill "$wmpid" 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
  [ -n "$wmpid" ] && wait "$wmpid" 2>/dev/null
  [ -n "$xpid" ] && wait "$xpid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkfifo "$tmp/fd"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset "${extra[@]}" 3>"$tmp/fd" 2>"$tmp/xvfb.log" &
xpid=$!
read -r -t 20 num <"$tmp/fd" || { echo "Xvfb did not start:" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$num"
unset WAYLAND_DISPLAY
# No session bus of the caller's desktop: a test that needs one starts its own.
unset DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR="$tmp/run"; mkdir -m 700 "$XDG_RUNTIME_DIR"

if [ -n "$wm" ]; then
  $wm >"$tmp/wm.log" 2>&1 &
  wmpid=$!
  # wait until the window manager has taken over the screen
  for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
fi

"$@"
