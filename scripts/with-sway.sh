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
size=1024x768
scale=1
portal=1
while [ $# -gt 0 ]; do
  case "$1" in
    -s) size=$2; shift 2 ;;
    -S) scale=$2; shift 2 ;;
    -n) portal=0; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [-s WxH] [-S scale] [-n] -- command..." >&2; exit 2; }

for tool in sway swaymsg dbus-run-session xprop unshare setpriv; do
  command -v "$tool" >/dev/null || {
    echo "with-sway.sh: $tool is missing; the Wayland tests need the packages of scripts/install-deps.sh" >&2
    exit 1
  }
done
if [ $portal = 1 ]; then
  for tool in pipewire gdbus /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr \
              /usr/libexec/xdg-desktop-portal-gtk; do
    command -v "$tool" >/dev/null || { echo "with-sway.sh: $tool is missing" >&2; exit 1; }
  done
fi

user=kachelfang-test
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
  # As root: the session's user, and a command that user can reach. A build
  # folder inside a folder that only root may enter (a CI checkout in a
  # private temporary folder), or one in /tmp, is out of the session's reach:
  # copy the command, and the programs it starts from beside itself, and run
  # the copy.
  namespace=(unshare --user --map-user="$(id -u)" --map-group="$(id -g)" --keep-caps --mount)
  reach=(true)
  if [ "$(id -u)" = 0 ]; then
    id "$user" >/dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" ||
      { echo "with-sway.sh: cannot create the user $user" >&2; exit 1; }
    namespace=(unshare --mount --propagation private)
    reach=(setpriv --reuid="$user" --regid="$user" --clear-groups)
  fi
  "${namespace[@]}" true 2>/dev/null ||
    { echo "with-sway.sh: the session needs a mount namespace of its own, and ${namespace[*]} fails" >&2; exit 1; }
  program=$(type -P "$1") || { echo "with-sway.sh: no command $1" >&2; exit 1; }
  program=$(realpath "$program")
  case "$program" in
    /tmp/*) hidden=1 ;;
    *) hidden=0; "${reach[@]}" test -x "$program" 2>/dev/null || hidden=1 ;;
  esac
  if [ $hidden = 1 ]; then
    mkdir "$tmp/bin"
    for f in "$program" "$(dirname "$program")"/{kachelfang,kachelfang-clipboard,fake_portal,bench_portal_floor}; do
      [ -f "$f" ] && cp -p "$f" "$tmp/bin/"
    done
    chmod -R a+rX "$tmp/bin"
    program=$tmp/bin/$(basename "$program")
  fi
  options=(-s "$size" -S "$scale")
  [ $portal = 1 ] || options+=(-n)
  "${namespace[@]}" env KF_SWAY_SESSION="$tmp" "$0" "${options[@]}" -- "$program" "${@:2}" &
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

if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups)
else
  # the user namespace's powers stay here
  as_user=(setpriv --inh-caps=-all --ambient-caps=-all)
fi

mkdir -p "$tmp/run" "$tmp/home/Pictures"
# The output's mode is in physical pixels.
mode=$(echo "$size $scale" | awk '{ split($1, s, "x"); printf "%dx%d", s[1] * $2 + 0.5, s[2] * $2 + 0.5 }')
cat >"$tmp/sway.config" <<EOF
output HEADLESS-1 resolution $mode scale $scale
xwayland force
exec env >$tmp/home/session.env
EOF
# A session bus that activates nothing but what the session asks for: with -n
# the portal stays absent, as on a desktop that has none.
if [ $portal = 1 ]; then
  busconfig=(--config-file=/usr/share/dbus-1/session.conf)
else
  cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  busconfig=(--config-file="$tmp/bus.conf")
fi
if [ "$(id -u)" = 0 ]; then
  chown -R "$user:" "$tmp/run" "$tmp/home"
fi
chmod 700 "$tmp/run"

# The session's environment; everything else of ours stays out.
envs=(
  HOME="$tmp/home" USER="$user" PATH="$PATH" LANG=C.UTF-8 XDG_RUNTIME_DIR="$tmp/run"
  XDG_CURRENT_DESKTOP=sway:gnome XDG_SESSION_TYPE=wayland
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman
)
for v in LC_ALL QT_QPA_PLATFORM ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS KF_KEEP; do
  [ -n "${!v:-}" ] && envs+=("$v=${!v}")
done

# The session in a process group of its own, so that the cleanup takes all of it.
setsid "${as_user[@]}" env -i "${envs[@]}" dbus-run-session "${busconfig[@]}" -- \
  sway -c "$tmp/sway.config" >"$tmp/sway.log" 2>&1 &
session=$!

# Wait for the session: sway's first command has run once XWayland is up.
for _ in $(seq 400); do
  [ -s "$tmp/home/session.env" ] && break
  kill -0 "$session" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$tmp/home/session.env" ]; then
  echo "with-sway.sh: sway did not start:" >&2
  cat "$tmp/sway.log" >&2
  exit 1
fi
value() { sed -n "s/^$1=//p" "$tmp/home/session.env"; }
session_env=(
  DISPLAY="$(value DISPLAY)" WAYLAND_DISPLAY="$(value WAYLAND_DISPLAY)" SWAYSOCK="$(value SWAYSOCK)"
  DBUS_SESSION_BUS_ADDRESS="$(value DBUS_SESSION_BUS_ADDRESS)"
)
in_session() { "${as_user[@]}" env -i "${envs[@]}" "${session_env[@]}" "$@"; }

for _ in $(seq 400); do
  in_session xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done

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
  ok=0
  for _ in $(seq 200); do
    if in_session gdbus call --session --dest org.freedesktop.portal.Desktop \
         --object-path /org/freedesktop/portal/desktop --method org.freedesktop.DBus.Properties.Get \
         org.freedesktop.portal.Screenshot version >/dev/null 2>&1; then
      ok=1
      break
    fi
    sleep 0.1
  done
  [ $ok = 1 ] || { echo "with-sway.sh: the desktop portal offers no screenshots" >&2; exit 1; }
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
