#!/usr/bin/env bash
# Runs a command in a private Wayland session: sway on a headless output, with
# XWayland, a session bus, pipewire and the desktop portals, as a user would
# have them; stops all of it again on every path.
#   with-sway.sh [-s WxH] [-S scale] [-n] [--] command args...
#   -s  the output's size in logical pixels (default 1024x768)
#   -S  the output's scale (default 1)
#   -n  no desktop portal on the session bus, not even by activation
# The command gets DISPLAY (XWayland), WAYLAND_DISPLAY, SWAYSOCK,
# DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and a HOME of its own.
#
# sway refuses to run as root: run as root, the session and the command run as
# the unprivileged user kachelfang-test, made here when missing.
#
# The session and the command run in a mount namespace of their own, with a
# /tmp of their own: xdg-desktop-portal-wlr writes every picture to the one
# fixed file /tmp/out.png, which the program reads and removes, and sessions
# run side by side. Only the session's folder is seen there at its own path;
# a command that lies in /tmp is copied into it. Run as another user than
# root, the namespace comes with a user namespace that maps that user to
# itself.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session-lib.sh"
portal=1
option() { portal=0; }
session_options "[-n]" n "$@"
set -- "${args[@]}"

session_need "the Wayland tests" sway swaymsg dbus-run-session xprop unshare setpriv
if [ $portal = 1 ]; then
  session_need "the Wayland tests" pipewire gdbus /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr \
    /usr/libexec/xdg-desktop-portal-gtk
fi

if [ -z "${KF_SWAY_SESSION:-}" ]; then
  tmp=$(mktemp -d /tmp/kachelfang-sway.XXXXXX)
  chmod 755 "$tmp"
  inner=
  finish() {
    if [ -n "$inner" ]; then
      kill -TERM "$inner" 2>/dev/null
      wait "$inner" 2>/dev/null
    fi
    rm -rf "$tmp"
  }
  trap finish EXIT
  trap 'exit 130' INT TERM HUP
  # As root: the session's user, and a command that user can reach (one in
  # /tmp is out of the session's reach too).
  session_user
  namespace=(unshare --user --map-user="$(id -u)" --map-group="$(id -g)" --keep-caps --mount)
  [ "$(id -u)" != 0 ] || namespace=(unshare --mount --propagation private)
  "${namespace[@]}" true 2>/dev/null ||
    { echo "with-sway.sh: the session needs a mount namespace of its own, and ${namespace[*]} fails" >&2; exit 1; }
  session_private_tmp=1
  session_command "$@"
  options=(-s "$size" -S "$scale")
  [ $portal = 1 ] || options+=(-n)
  "${namespace[@]}" env KF_SWAY_SESSION="$tmp" "$0" "${options[@]}" -- "${cmd_args[@]}" &
  inner=$!
  wait "$inner"
  status=$?
  inner=
  exit $status
fi

# In the namespace: the /tmp of our own, with the session's folder in it.
tmp=$KF_SWAY_SESSION
exec 9<"$tmp"
mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
mkdir "$tmp" && mount --no-canonicalize --bind /proc/self/fd/9 "$tmp" || exit 1
exec 9<&-

session= pipewire= cmd=
cleanup() {
  [ -n "$cmd" ] && kill "$cmd" 2>/dev/null
  [ -n "$pipewire" ] && kill "$pipewire" 2>/dev/null
  if [ -n "$session" ]; then
    kill -TERM -- "-$session" 2>/dev/null
    wait "$session" 2>/dev/null
    for _ in $(seq 40); do pgrep -g "$session" >/dev/null || break; sleep 0.05; done
    kill -KILL -- "-$session" 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

session_user
# the user namespace's powers stay here
[ "$(id -u)" = 0 ] || as_user=(setpriv --inh-caps=-all --ambient-caps=-all)

mkdir -p "$tmp/run" "$tmp/home/Pictures" "$tmp/log"
# The output's mode is in physical pixels.
mode=$(echo "$size $scale" | awk '{ split($1, s, "x"); printf "%dx%d", s[1] * $2 + 0.5, s[2] * $2 + 0.5 }')
cat >"$tmp/sway.config" <<EOF
output HEADLESS-1 resolution $mode scale $scale
xwayland force
exec env >$tmp/log/session.env
EOF
# A session bus that activates nothing but what the session asks for: with -n
# the portal stays absent, as on a desktop that has none.
if [ $portal = 1 ]; then
  busconfig=(--config-file=/usr/share/dbus-1/session.conf)
else
  session_bus_config session "unix:tmpdir=$tmp/run" >"$tmp/bus.conf"
  busconfig=(--config-file="$tmp/bus.conf")
fi
session_own
session_envs XDG_CURRENT_DESKTOP=sway:gnome WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman

# The session in a process group of its own, so that the cleanup takes all of it.
setsid "${as_user[@]}" env -i "${envs[@]}" dbus-run-session "${busconfig[@]}" -- \
  sway -c "$tmp/sway.config" >"$tmp/sway.log" 2>&1 &
session=$!

# Wait for the session: sway's first command has run once XWayland is up.
for _ in $(seq 400); do
  [ -s "$tmp/log/session.env" ] && break
  kill -0 "$session" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$tmp/log/session.env" ]; then
  echo "with-sway.sh: sway did not start:" >&2
  cat "$tmp/sway.log" >&2
  exit 1
fi
session_env=(
  DISPLAY="$(session_value DISPLAY)" WAYLAND_DISPLAY="$(session_value WAYLAND_DISPLAY)"
  SWAYSOCK="$(session_value SWAYSOCK)" DBUS_SESSION_BUS_ADDRESS="$(session_value DBUS_SESSION_BUS_ADDRESS)"
)
# sway claims XWayland's screen as its window manager soon after (the
# command meets whatever comes of it)
session_wait_x11_wm 20 2>/dev/null || true

if [ $portal = 1 ]; then
  # The portals are started by the bus when first asked; they take the
  # session's environment from its activation environment.
  in_session dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP \
    SWAYSOCK || exit 1
  "${as_user[@]}" env -i "${envs[@]}" "${session_env[@]}" pipewire >"$tmp/pipewire.log" 2>&1 &
  pipewire=$!
  for _ in $(seq 400); do
    [ -S "$tmp/run/pipewire-0" ] && break
    sleep 0.05
  done
  session_wait_portal
fi

# In the background, so that a signal to us (a test's time-out) stops the
# session at once, not only after the command has ended by itself; a command
# of its own, not a function, so that $! is the command itself and the stop
# reaches it.
cd "$tmp/home" || exit 1
"${as_user[@]}" env -i "${envs[@]}" "${session_env[@]}" "$@" &
cmd=$!
wait "$cmd"
status=$?
cmd=
exit $status
