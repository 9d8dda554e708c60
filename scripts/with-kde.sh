#!/usr/bin/env bash
# Runs a command in a private KDE Plasma session: KWin (Wayland) on a virtual
# output, with XWayland, a session bus and the desktop portals, as a user
# would have them; stops all of it again on every path.
#   with-kde.sh [-s WxH] [-S scale] [-i BUILD] [--] command args...
#   -s  the output's size in logical pixels (default 1024x768)
#   -S  the output's scale, 1 or 2 (default 1)
#   -i  installs that build folder into the session's home before KWin starts,
#       as its user would install it (cmake --install BUILD --prefix ~/.local)
# The command gets DISPLAY (XWayland), WAYLAND_DISPLAY, XAUTHORITY,
# DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP=KDE,
# KDE_SESSION_VERSION (KWin's major version) and a HOME of its own. KWin alone
# shows no wallpaper (Plasma's shell would): the tests show their own.
#
# KWin takes screenshots only while it composites with OpenGL; KWin 6 does
# that only on a GPU's render node (/dev/dri), and with none (a container) it
# draws with QPainter. Then the command is not run: one line says so, in
# KWin's own words, and the exit status is 77 (for ctest: skipped).
#
# As root the session and the command run as the unprivileged user
# kachelfang-test, made here when missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session-lib.sh"
install=
option() { install=$2; }
session_options "[-i BUILD]" i: "$@"
set -- "${args[@]}"
case "$scale" in 1|2) ;; *) echo "with-kde.sh: the scale is 1 or 2" >&2; exit 2 ;; esac

session_need "the KDE tests" kwin_wayland Xwayland dbus-run-session gdbus dbus-update-activation-environment python3 \
  /usr/libexec/xdg-desktop-portal /usr/lib/*/libexec/xdg-desktop-portal-kde

# The X display's lock and socket go first, while the lock is the session's
# (its process lives): once that has ended, another X server may take the
# stale lock and the display.
kde_end() {
  local n
  n=$(cat "$tmp/log/x11-display" 2>/dev/null)
  case "$n" in
    ''|*[!0-9]*) ;;
    *) if [ -n "$session" ] && [ "$({ tr -d ' \n' <"/tmp/.X$n-lock"; } 2>/dev/null)" = "$session" ]; then
         rm -f "/tmp/.X11-unix/X$n" "/tmp/.X$n-lock"
       fi ;;
  esac
  session_end
}

session_begin kde
trap kde_end EXIT
cp "$here/session-tool.py" "$tmp/session-tool.py"
chmod a+r "$tmp/session-tool.py"
session_command "$@"
# Before KWin starts, as on a user's machine where the program was installed
# earlier: KWin reads the launchers once and then at most every 1.5 s.
if [ -n "$install" ]; then
  cmake --install "$install" --prefix "$tmp/home/.local" >"$tmp/log/install.log" 2>&1 ||
    { echo "with-kde.sh: cannot install $install:" >&2; cat "$tmp/log/install.log" >&2; exit 1; }
fi
# The packaged KWin carries a file capability (to raise its own limits) that
# a container may refuse to grant, and then it does not start at all; a copy
# carries none.
cp "$(command -v kwin_wayland)" "$tmp/kwin_wayland"
chmod a+rx "$tmp/kwin_wayland"
width=${size%x*} height=${size#*x}

# The session's sockets, bound before KWin starts, so that their names are in
# the bus's activation environment before anything can be started on the bus
# (KWin 6 itself asks for the portal at once): KWin takes them as they are,
# as Plasma's own start hands them over. A free X display is taken by its lock
# file, as X servers take theirs.
cat >"$tmp/listen.py" <<'EOF'
import os, socket, sys

run, display_file, command = sys.argv[1], sys.argv[2], sys.argv[3:]


def listening(address):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind(address)
        s.listen(128)
    except OSError:
        s.close()
        raise
    s.set_inheritable(True)
    return s


def x11_display():
    for n in range(1000):
        lock, path = f'/tmp/.X{n}-lock', f'/tmp/.X11-unix/X{n}'
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            continue
        os.write(fd, b'%10d\n' % os.getpid())
        os.close(fd)
        sockets, made = [], False
        try:
            if os.path.lexists(path):  # a server without a lock file has it
                raise FileExistsError(path)
            made = True
            sockets.append(listening(path))
            sockets.append(listening('\0' + path))
            return n, sockets
        except OSError:
            for s in sockets:
                s.close()
            if made and os.path.lexists(path):
                os.unlink(path)
            os.unlink(lock)
    sys.exit('with-kde.sh: no free X display')


def xauthority(path, n):
    def field(b):
        return len(b).to_bytes(2, 'big') + b
    cookie = os.urandom(16)
    entry = field(str(n).encode()) + field(b'MIT-MAGIC-COOKIE-1') + field(cookie)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), 'wb') as f:
        f.write((256).to_bytes(2, 'big') + field(socket.gethostname().encode()) + entry)  # FamilyLocal
        f.write((65535).to_bytes(2, 'big') + field(b'') + entry)  # FamilyWild


wayland = listening(os.path.join(run, 'kachelfang-kde'))
n, x11 = x11_display()
with open(display_file, 'w') as f:
    f.write(f'{n}\n')
xauthority(os.path.join(run, 'xauthority'), n)
os.environ.update(WAYLAND_DISPLAY='kachelfang-kde', DISPLAY=f':{n}', XAUTHORITY=os.path.join(run, 'xauthority'),
                  KF_WAYLAND_FD=str(wayland.fileno()), KF_X11_FDS=' '.join(str(s.fileno()) for s in x11))
os.execvp(command[0], command)
EOF

session_own
version=$("${as_user[@]}" env -i PATH="$PATH" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" \
  "$tmp/kwin_wayland" --version 2>/dev/null | grep -o '[0-9][0-9.]*' | head -n1)
[ -n "$version" ] || { echo "with-kde.sh: kwin_wayland --version names no version" >&2; exit 1; }
# Plasma 6's menu under the prefix its session sets: KWin finds the portal's
# desktop file (its right to KWin's screenshots) through it.
menu=()
[ -f /etc/xdg/menus/plasma-applications.menu ] && menu=(XDG_MENU_PREFIX=plasma-)
session_envs XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE KDE_FULL_SESSION=true \
  KDE_SESSION_VERSION="${version%%.*}" "${menu[@]}" KF_SESSION_TOOL="$tmp/session-tool.py"

# Inside the session's bus: its environment handed to what the bus starts (the
# portals), then KWin on the sockets. KWin's own X11 and Wayland names are
# those it gets.
cat >"$tmp/kwin.sh" <<EOF
#!/usr/bin/env bash
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \\
  XDG_RUNTIME_DIR KDE_FULL_SESSION KDE_SESSION_VERSION \${XDG_MENU_PREFIX:+XDG_MENU_PREFIX} || exit 1
x11=()
for fd in \$KF_X11_FDS; do x11+=(--xwayland-fd "\$fd"); done
exec env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY -u KF_WAYLAND_FD -u KF_X11_FDS \\
  "$tmp/kwin_wayland" --virtual --width "$width" --height "$height" --scale "$scale" \\
  --wayland-fd "\$KF_WAYLAND_FD" --socket "\$WAYLAND_DISPLAY" \\
  --xwayland "\${x11[@]}" --xwayland-display "\$DISPLAY" --xwayland-xauthority "\$XAUTHORITY" \\
  --no-lockscreen --exit-with-session "$tmp/session.sh"
EOF
# KWin's session command: the environment it gives, written for us; then it
# lives as long as the session.
cat >"$tmp/session.sh" <<EOF
#!/usr/bin/env bash
{
  echo "DISPLAY=\$DISPLAY"
  echo "WAYLAND_DISPLAY=\$WAYLAND_DISPLAY"
  echo "XAUTHORITY=\${XAUTHORITY:-}"
  echo "DBUS_SESSION_BUS_ADDRESS=\$DBUS_SESSION_BUS_ADDRESS"
  echo "READY=1"
} >"$tmp/log/session.env"
exec sleep infinity
EOF
chmod a+rx "$tmp/kwin.sh" "$tmp/session.sh" "$tmp/listen.py"
[ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix

# QT_QPA_PLATFORM of the command is for the command: KWin picks its own.
setsid "${as_user[@]}" env -i "${envs[@]}" QT_QPA_PLATFORM= python3 "$tmp/listen.py" "$tmp/run" "$tmp/log/x11-display" \
  dbus-run-session --config-file=/usr/share/dbus-1/session.conf -- "$tmp/kwin.sh" >"$tmp/log/kwin.log" 2>&1 &
session=$!

started=$(date +%s%N)
session_wait_env 60 "$tmp/log/kwin.log"
session_env=(
  DISPLAY="$(session_value DISPLAY)" WAYLAND_DISPLAY="$(session_value WAYLAND_DISPLAY)"
  XAUTHORITY="$(session_value XAUTHORITY)" DBUS_SESSION_BUS_ADDRESS="$(session_value DBUS_SESSION_BUS_ADDRESS)"
)
session_wait_x11_wm 30 ||
  { echo "with-kde.sh: XWayland has no window manager" >&2; tail -n 40 "$tmp/log/kwin.log" >&2; exit 1; }

# How KWin composites is settled before it starts the session command.
for _ in $(seq 200); do
  info=$(in_session gdbus call --session --dest org.kde.KWin --object-path /KWin \
           --method org.kde.KWin.supportInformation 2>/dev/null) && break
  sleep 0.05
done
compositing=$(grep -o 'Compositing Type: [^\\]*' <<<"$info")
[ -n "$compositing" ] ||
  { echo "with-kde.sh: KWin does not say how it composites" >&2; tail -n 40 "$tmp/log/kwin.log" >&2; exit 1; }
if [[ $compositing != "Compositing Type: OpenGL"* ]]; then
  why=$(grep -o -m1 'Configured compositor not supported by Platform.*' "$tmp/log/kwin.log")
  nodes=$(ls /dev/dri/renderD* 2>/dev/null | tr '\n' ' '); nodes=${nodes% }
  echo "with-kde.sh: not run: KWin $version composites with ${compositing#Compositing Type: } here, not OpenGL," \
    "and takes screenshots only with OpenGL${why:+ (KWin: \"$why\")}; it finds OpenGL on a GPU's render node," \
    "${nodes:+and these it did not take: }${nodes:-and this machine has none (no /dev/dri)}" >&2
  exit 77
fi
session_wait_portal
echo "with-kde.sh: session ready in $((($(date +%s%N) - started) / 1000000)) ms" >&2

session_run "${cmd_args[@]}"
