#!/usr/bin/env bash
# Runs a command in a private KDE Plasma session: KWin (Wayland) on a virtual
# output, with XWayland, a session bus and the desktop portals, as a user
# would have them; stops all of it again on every path.
#   with-kde.sh [-s WxH] [-S scale] [--] command args...
#   -s  the output's size in logical pixels (default 1024x768)
#   -S  the output's scale, 1 or 2 (default 1)
# The command gets DISPLAY (XWayland), WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS,
# XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP=KDE and a HOME of its own. KWin alone
# shows no wallpaper (Plasma's shell would): the tests show their own.
#
# As root the session and the command run as the unprivileged user
# kachelfang-test, made here when missing.
set -u
size=1024x768
scale=1
while [ $# -gt 0 ]; do
  case "$1" in
    -s) size=$2; shift 2 ;;
    -S) scale=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [-s WxH] [-S scale] -- command..." >&2; exit 2; }
case "$scale" in 1|2) ;; *) echo "with-kde.sh: the scale is 1 or 2" >&2; exit 2 ;; esac

for tool in kwin_wayland Xwayland dbus-run-session gdbus dbus-update-activation-environment \
            /usr/libexec/xdg-desktop-portal /usr/lib/*/libexec/xdg-desktop-portal-kde; do
  command -v "$tool" >/dev/null || {
    echo "with-kde.sh: $tool is missing; the KDE tests need the packages of scripts/install-deps.sh" >&2
    exit 1
  }
done

here=$(cd "$(dirname "$0")" && pwd)
. "$here/session-lib.sh"
session_begin kde
cp "$here/session-tool.py" "$tmp/session-tool.py"
chmod a+r "$tmp/session-tool.py"
session_command "$@"
# The packaged KWin carries a file capability (to raise its own limits) that
# a container may refuse to grant, and then it does not start at all; a copy
# carries none.
cp "$(command -v kwin_wayland)" "$tmp/kwin_wayland"
chmod a+rx "$tmp/kwin_wayland"
width=${size%x*} height=${size#*x}
session_envs XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 \
  KF_SESSION_TOOL="$tmp/session-tool.py"

# KWin's session command: the environment written for us and handed to what
# the bus starts (the portals), then it lives as long as the session.
cat >"$tmp/session.sh" <<EOF
#!/usr/bin/env bash
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  XDG_RUNTIME_DIR KDE_FULL_SESSION KDE_SESSION_VERSION
{
  echo "DISPLAY=\$DISPLAY"
  echo "WAYLAND_DISPLAY=\$WAYLAND_DISPLAY"
  echo "XAUTHORITY=\${XAUTHORITY:-}"
  echo "DBUS_SESSION_BUS_ADDRESS=\$DBUS_SESSION_BUS_ADDRESS"
  echo "READY=1"
} >"$tmp/log/session.env"
exec sleep infinity
EOF
chmod a+rx "$tmp/session.sh"
session_own

# QT_QPA_PLATFORM of the command is for the command: KWin picks its own.
setsid "${as_user[@]}" env -i "${envs[@]}" QT_QPA_PLATFORM= dbus-run-session \
  --config-file=/usr/share/dbus-1/session.conf -- \
  "$tmp/kwin_wayland" --virtual --xwayland --width "$width" --height "$height" --scale "$scale" \
  --socket kachelfang-kde --no-lockscreen --exit-with-session "$tmp/session.sh" >"$tmp/log/kwin.log" 2>&1 &
session=$!

started=$(date +%s%N)
session_wait_env 60 "$tmp/log/kwin.log"
session_env=(
  DISPLAY="$(session_value DISPLAY)" WAYLAND_DISPLAY="$(session_value WAYLAND_DISPLAY)"
  XAUTHORITY="$(session_value XAUTHORITY)" DBUS_SESSION_BUS_ADDRESS="$(session_value DBUS_SESSION_BUS_ADDRESS)"
)
for _ in $(seq 600); do
  in_session xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
in_session xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' ||
  { echo "with-kde.sh: XWayland has no window manager" >&2; tail -n 40 "$tmp/log/kwin.log" >&2; exit 1; }
session_wait_portal
echo "with-kde.sh: session ready in $((($(date +%s%N) - started) / 1000000)) ms" >&2

session_run "${cmd_args[@]}"
