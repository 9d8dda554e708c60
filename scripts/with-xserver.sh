#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with a window manager, and stops
# both again on every path.
#   with-xserver.sh [-s WxHxD] [-n] [-w WM] [-x ARG]... [-p PROBE] [--] command args...
#   -s  screen geometry and depth (default 1024x768x24)
#   -n  no window manager
#   -w  window manager (default openbox): openbox, xfwm4, kwin_x11, marco,
#       metacity, mutter, muffin, fluxbox, icewm, i3, or any other command
#   -x  extra Xvfb argument (repeatable)
#   -p  the program that waits for the window manager (the test build's
#       kachelfang-test-wm-ready); without it, one is built here from
#       tests/support/wm_ready.c
# The window managers run as a user's session has them, with their own
# settings kept in a private home; the ones that talk to the session bus get a
# private one, which the command shares. The command starts once the window
# manager has managed a probe window and announced its frame.
set -u
. "$(dirname "$0")/lib.sh"
screen=1024x768x24
wm=openbox
extra=()
ready=
option() {
  case "$1" in
    s) screen=$2 ;;
    n) wm= ;;
    w) wm=$2 ;;
    x) extra+=("$2") ;;
    p) ready=$2 ;;
  esac
}
read_options option "[-s WxHxD] [-n] [-w WM] [-x ARG]... [-p PROBE]" s:nw:x:p: "$@"
set -- "${args[@]}"

tmp=$(mktemp -d /tmp/kachelfang-x.XXXXXX)
xpid= wmpid= buspid= probe= cmd=
cleanup() {
  [ -n "$cmd" ] && kill "$cmd" 2>/dev/null
  [ -n "$probe" ] && kill "$probe" 2>/dev/null
  # The window manager and what it started, then the bus and what it started
  # (xfconfd, dconf), each a process group of its own.
  local g
  for g in $wmpid $buspid; do
    # a test may have stopped the window manager to slow it down
    kill -CONT -- "-$g" 2>/dev/null
    kill -TERM -- "-$g" 2>/dev/null
    for _ in $(seq 100); do pgrep -g "$g" >/dev/null || break; sleep 0.05; done
    kill -KILL -- "-$g" 2>/dev/null
    wait "$g" 2>/dev/null
  done
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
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
# At the first key that xdotool sends, the server's keyboard becomes XTEST's,
# and the server announces a new keyboard map (MappingNotify). A window
# manager that hears it gives up its key bindings and takes them anew, and a
# combination that comes meanwhile reaches the focused window instead: under
# load openbox let a test's first Alt+F4 through about once in thirty runs.
# One key now, while nobody listens, makes that switch for good.
xdotool key shift

# A private session bus, shared by the window manager and the command.
start_bus() {
  command -v dbus-daemon >/dev/null || { echo "with-xserver.sh: dbus-daemon is missing" >&2; exit 1; }
  mkfifo "$tmp/bus"
  setsid dbus-daemon --session --nofork --print-address=3 3>"$tmp/bus" >"$tmp/bus.log" 2>&1 &
  buspid=$!
  read -r -t 20 DBUS_SESSION_BUS_ADDRESS <"$tmp/bus" ||
    { echo "with-xserver.sh: no session bus for $wm:" >&2; cat "$tmp/bus.log" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS
}

# The window manager's command line, settings and environment.
wm_cmd=() wm_env=() wm_tool=
setup_wm() {
  local home="$tmp/wm-home"
  mkdir -p "$home/.config"
  wm_env=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share")
  case "$wm" in
    openbox) wm_cmd=(openbox) ;;
    xfwm4) start_bus; wm_cmd=(xfwm4) ;;
    # With compositing on a software renderer it draws no title bars and crashes.
    kwin_x11) start_bus; wm_cmd=(kwin_x11); wm_env+=(KWIN_COMPOSE=N) ;;
    marco) start_bus; wm_cmd=(marco) ;;
    metacity) start_bus; wm_cmd=(metacity) ;;
    # GNOME's settings daemon tells a GNOME session's X clients its settings
    # (XSETTINGS): mutter 48's frames, drawn by a client of their own, take
    # their buttons from there, and from GTK's own list without it.
    mutter)
      start_bus
      wm_cmd=(sh -c '/usr/libexec/gsd-xsettings >/dev/null 2>&1 & exec mutter --x11')
      wm_tool=mutter
      ;;
    # 6.4 and later need --x11 to run as an X11 window manager; 5.6 takes it too
    muffin) start_bus; wm_cmd=(muffin --x11) ;;
    fluxbox)
      # Its style would set the background with fbsetbg, which finds no tool
      # for it and says so in a message window.
      mkdir -p "$home/.fluxbox"
      echo 'background: none' >"$home/.fluxbox/overlay"
      wm_cmd=(fluxbox)
      ;;
    icewm) wm_cmd=(icewm) ;;
    i3)
      # The stock settings, without the first-start wizard that takes the keyboard.
      grep -v 'i3-config-wizard' /etc/i3/config >"$tmp/i3.config"
      wm_cmd=(i3 -c "$tmp/i3.config")
      wm_env+=(I3SOCK="$tmp/run/i3.sock")
      ;;
    *) read -r -a wm_cmd <<<"$wm" ;;
  esac
  command -v "${wm_tool:-${wm_cmd[0]}}" >/dev/null ||
    { echo "with-xserver.sh: the window manager ${wm_tool:-${wm_cmd[0]}} is missing (scripts/install-deps.sh)" >&2; exit 1; }
}

# The program that tells when the window manager has taken over the screen
# (tests/support/wm_ready.c says when that is), built here where none is given.
build_ready() {
  [ -z "$ready" ] || return 0
  local source
  source="$(cd "$(dirname "$0")/.." && pwd)/tests/support/wm_ready.c"
  ready=$tmp/wm-ready
  # shellcheck disable=SC2046 # the compiler's options, one a word
  cc -O2 -o "$ready" "$source" $(pkg-config --cflags --libs xcb 2>/dev/null) >"$tmp/cc.log" 2>&1 || {
    echo "with-xserver.sh: cannot build $source (scripts/install-deps.sh installs the compiler and xcb):" >&2
    cat "$tmp/cc.log" >&2
    exit 1
  }
}

# In the background, so that a signal to us stops it at once.
wm_ready() {
  "$ready" "$wmpid" &
  probe=$!
  wait "$probe"
  local status=$?
  probe=
  return $status
}

if [ -n "$wm" ]; then
  setup_wm
  build_ready
  setsid env "${wm_env[@]}" "${wm_cmd[@]}" >"$tmp/wm.log" 2>&1 &
  wmpid=$!
  disown "$wmpid" # muffin crashes as it ends: no word of that from the shell
  if ! wm_ready; then
    echo "with-xserver.sh: the window manager $wm did not take over the screen:" >&2
    cat "$tmp/wm.log" >&2
    exit 1
  fi
fi

# In the background, so that a signal to us (a test's time-out) stops the
# servers at once, not only after the command has ended by itself.
"$@" &
cmd=$!
wait "$cmd"
status=$?
cmd=
exit $status
