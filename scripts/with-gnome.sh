#!/usr/bin/env bash
# Runs a command in a private GNOME session: gnome-shell headless on a virtual
# monitor, with XWayland, a session bus and the desktop portals, as a user
# would have them; stops all of it again on every path.
#   with-gnome.sh [-s WxH] [-S scale] [-w picture] [--] command args...
#   -s  the monitor's size in logical pixels (default 1024x768)
#   -S  the monitor's scale, 1 or 2 (default 1)
#   -w  a picture as the wallpaper, shown 1:1 (stretched to the monitor)
# The command gets DISPLAY (XWayland), WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS,
# XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP=GNOME, a HOME of its own, and
# KF_SESSION_TOOL, the helper for the shell's dialogs and the screenshot
# permission (scripts/session-tool.py).
#
# As root the session and the command run as the unprivileged user
# kachelfang-test, made here when missing. gnome-shell then runs in a mount
# namespace of its own: where /run/systemd says that logind runs but no system
# bus is there to reach it (a container), it would give up; a private system
# bus and an empty /run/systemd make it do without.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session-lib.sh"
wallpaper=
option() { wallpaper=$2; }
session_options "[-w picture]" w: "$@"
set -- "${args[@]}"
case "$scale" in 1|2) ;; *) echo "with-gnome.sh: the scale is 1 or 2" >&2; exit 2 ;; esac

session_need "the GNOME tests" gnome-shell Xwayland dbus-run-session dbus-daemon gdbus gsettings python3 \
  /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome /usr/libexec/gsd-xsettings

session_begin gnome
session_command "$@"
cp "$here/session-tool.py" "$tmp/session-tool.py"
chmod a+r "$tmp/session-tool.py"
if [ -n "$wallpaper" ]; then
  cp "$wallpaper" "$tmp/home/wallpaper.${wallpaper##*.}"
  wallpaper="$tmp/home/wallpaper.${wallpaper##*.}"
fi
# The monitor's mode is in physical pixels.
mode=$(echo "$size $scale" | awk '{ split($1, s, "x"); printf "%dx%d", s[1] * $2, s[2] * $2 }')
session_envs XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome GNOME_SHELL_SESSION_MODE=user \
  NO_AT_BRIDGE=1 KF_SESSION_TOOL="$tmp/session-tool.py"

# Inside the session's bus: the shell, and once it is up, its environment
# written for us and handed to what the bus starts (the portals).
cat >"$tmp/session.sh" <<EOF
#!/usr/bin/env bash
cd "\$HOME"
gsettings set org.gnome.desktop.interface scaling-factor $scale
if [ -n "$wallpaper" ]; then
  for key in picture-uri picture-uri-dark; do
    gsettings set org.gnome.desktop.background \$key "file://$wallpaper"
  done
  gsettings set org.gnome.desktop.background picture-options stretched
fi
# no screen lock, no blanking while a long test waits
gsettings set org.gnome.desktop.session idle-delay 0
gsettings set org.gnome.desktop.screensaver lock-enabled false
gnome-shell --headless --wayland --virtual-monitor $mode >"$tmp/log/gnome-shell.log" 2>&1 &
shell=\$!
for _ in \$(seq 600); do
  display=\$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$tmp/log/gnome-shell.log" | head -n1)
  [ -n "\$display" ] && [ -S "\$XDG_RUNTIME_DIR/wayland-0" ] && break
  kill -0 \$shell 2>/dev/null || exit 1
  sleep 0.05
done
[ -n "\$display" ] || exit 1
# XWayland lets in whoever has the cookie the shell wrote
for _ in \$(seq 200); do
  XAUTHORITY=\$(ls "\$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1)
  [ -n "\$XAUTHORITY" ] && break
  sleep 0.05
done
export DISPLAY=\$display WAYLAND_DISPLAY=wayland-0 XAUTHORITY
# GNOME's settings for X clients (XSETTINGS), as a session has them: mutter
# 48's frames, drawn by a client of their own, take their buttons from there.
/usr/libexec/gsd-xsettings >"$tmp/log/gsd-xsettings.log" 2>&1 &
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  XDG_RUNTIME_DIR
{
  echo "DISPLAY=\$DISPLAY"
  echo "WAYLAND_DISPLAY=\$WAYLAND_DISPLAY"
  echo "XAUTHORITY=\$XAUTHORITY"
  echo "DBUS_SESSION_BUS_ADDRESS=\$DBUS_SESSION_BUS_ADDRESS"
  echo "READY=1"
} >"$tmp/log/session.env"
wait \$shell
EOF

# As root, in a mount namespace of its own: an empty /run/systemd and a
# private system bus, then the session as the user.
session_bus_config system "unix:path=$tmp/system_bus_socket" 1 >"$tmp/system-bus.conf"
cat >"$tmp/namespace.sh" <<EOF
#!/usr/bin/env bash
if [ -d /run/systemd ]; then mount -t tmpfs -o mode=755 tmpfs /run/systemd || exit 1; fi
dbus-daemon --config-file="$tmp/system-bus.conf" --nofork >"$tmp/system-bus.log" 2>&1 &
for _ in \$(seq 200); do [ -S "$tmp/system_bus_socket" ] && break; sleep 0.05; done
exec "\$@"
EOF
chmod a+rx "$tmp/session.sh" "$tmp/namespace.sh"
session_own

session_bus=(dbus-run-session --config-file=/usr/share/dbus-1/session.conf -- "$tmp/session.sh")
if [ "$(id -u)" = 0 ]; then
  setsid unshare --mount --propagation private -- "$tmp/namespace.sh" \
    "${as_user[@]}" env -i "${envs[@]}" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/system_bus_socket" \
    "${session_bus[@]}" >"$tmp/session.log" 2>&1 &
else
  setsid env -i "${envs[@]}" "${session_bus[@]}" >"$tmp/session.log" 2>&1 &
fi
session=$!

started=$(date +%s%N)
session_wait_env 60 "$tmp/log/gnome-shell.log"
session_env=(
  DISPLAY="$(session_value DISPLAY)" WAYLAND_DISPLAY="$(session_value WAYLAND_DISPLAY)"
  XAUTHORITY="$(session_value XAUTHORITY)"
  DBUS_SESSION_BUS_ADDRESS="$(session_value DBUS_SESSION_BUS_ADDRESS)"
)
# Ready once the shell's window manager has taken over XWayland (which the
# first X client starts) and the portal answers.
session_wait_x11_wm 30 ||
  { echo "with-gnome.sh: XWayland has no window manager" >&2; tail -n 40 "$tmp/log/gnome-shell.log" >&2; exit 1; }
session_wait_portal
in_session python3 "$tmp/session-tool.py" wait-startup ||
  { echo "with-gnome.sh: the shell did not finish starting" >&2; tail -n 40 "$tmp/log/gnome-shell.log" >&2; exit 1; }
# A seat has a keyboard once a key was pressed on it, and keeps it while the
# remote-desktop session that pressed it lives: Wayland programs such as
# wl-paste refuse a seat without one, as a headless shell has.
coproc keyboard { in_session python3 "$tmp/session-tool.py" keyboard; }
helpers+=("$keyboard_PID")
read -r -t 20 line <&"${keyboard[0]}" && [ "$line" = ready ] ||
  { echo "with-gnome.sh: no keyboard on the seat" >&2; exit 1; }
echo "with-gnome.sh: session ready in $((($(date +%s%N) - started) / 1000000)) ms" >&2

session_run "${cmd_args[@]}"
