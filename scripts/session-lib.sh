# Shared by the scripts that run a headless Wayland desktop session
# (with-gnome.sh, with-kde.sh): source it, don't run it.
#
# They set: tmp (the session's folder, removed at the end), user, as_user (the
# command prefix that runs as that user), envs (the session's environment),
# session (the process group of the session, ended at the end).

# session_begin NAME: the temporary folder, the stop on every path, and, as
# root, the unprivileged user that the session and the command run as.
session_begin() {
  session_name=$1
  user=kachelfang-test
  tmp=$(mktemp -d "/tmp/kachelfang-$session_name.XXXXXX")
  chmod 755 "$tmp"
  session=
  helpers=()
  trap session_end EXIT
  trap 'exit 130' INT TERM HUP
  as_user=()
  if [ "$(id -u)" = 0 ]; then
    id "$user" >/dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" ||
      { echo "with-$session_name.sh: cannot create the user $user" >&2; exit 1; }
    as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups)
  fi
  mkdir -p "$tmp/run" "$tmp/home/Pictures" "$tmp/home/.config" "$tmp/log"
  # A SIGKILL (a test's time-out) ends us without the trap, and CTest's takes
  # all that descends from us with it, but not what left our process tree
  # (the clipboard helper, which keeps on serving): a guard outside the tree
  # stops all that we started once we are gone, however we went.
  (setsid bash -c '. "$1"; session_guard "$2" "$3"' guard "${BASH_SOURCE[0]}" "$tmp" "$$" \
    </dev/null >/dev/null 2>&1 &)
}

# The process groups that the session and the command run in, noted for the guard.
session_group() {
  echo "$1" >>"$tmp/groups"
}

# Every process that the session or the command started, wherever it went
# (the clipboard helper leaves its group): they carry the session's runtime
# folder in their environment.
session_processes() {
  grep -lzxF "XDG_RUNTIME_DIR=$tmp/run" /proc/[0-9]*/environ 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'
}

# session_stop: the command's process group, the session's, then whatever
# they started elsewhere; each asked to end, and killed after 5 s.
session_stop() {
  local g p
  for g in $(tac "$tmp/groups" 2>/dev/null); do
    kill -TERM -- "-$g" 2>/dev/null || continue
    for _ in $(seq 100); do pgrep -g "$g" >/dev/null || break; sleep 0.05; done
    kill -KILL -- "-$g" 2>/dev/null
  done
  p=$(session_processes)
  if [ -n "$p" ]; then
    kill -TERM $p 2>/dev/null
    for _ in $(seq 100); do [ -n "$(session_processes)" ] || break; sleep 0.05; done
    p=$(session_processes)
    [ -z "$p" ] || kill -KILL $p 2>/dev/null
  fi
  # a mount namespace keeps its mounts until its last process is gone
  rm -rf "$tmp" 2>/dev/null
}

session_end() {
  local p
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  helpers=()
  session_stop
  wait "$session" 2>/dev/null
}

# session_guard TMP PID: once the script PID has ended, stops what it started
# (nothing is left once it has done so itself).
session_guard() {
  tmp=$1
  trap '' INT HUP TERM
  tail --pid="$2" -f /dev/null
  kill -0 "$2" 2>/dev/null || session_stop
}

# session_command CMD...: sets cmd_args to the command as the session's user
# can run it. A build folder inside a folder that only root may enter (a CI
# checkout in a private temporary folder) is out of the user's reach: the
# command, and the programs it starts from beside itself, are copied.
session_command() {
  local cmd f
  cmd=$(type -P "$1") || { echo "with-$session_name.sh: no command $1" >&2; exit 1; }
  # the command runs in the session's home
  case "$cmd" in */*) cmd=$(realpath "$cmd") ;; esac
  cmd_args=("$cmd" "${@:2}")
  [ -n "${as_user[*]}" ] || return 0
  if ! "${as_user[@]}" test -x "$cmd" 2>/dev/null; then
    mkdir -p "$tmp/bin"
    for f in "$cmd" "$(dirname "$cmd")"/{kachelfang,kachelfang-clipboard,bench_portal_floor,kachelfang-test-pointer}; do
      [ -f "$f" ] && cp -p "$f" "$tmp/bin/"
    done
    chmod -R a+rX "$tmp/bin"
    cmd_args=("$tmp/bin/$(basename "$cmd")" "${@:2}")
  fi
}

# The session's environment; everything else of ours stays out.
session_envs() {
  envs=(
    HOME="$tmp/home" USER="${as_user[*]:+$user}" PATH="$PATH" LANG=C.UTF-8 XDG_RUNTIME_DIR="$tmp/run"
    XDG_SESSION_TYPE=wayland "$@"
  )
  [ -n "${as_user[*]}" ] || envs[1]="USER=$(id -un)"
  local v
  for v in LC_ALL QT_QPA_PLATFORM ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS KF_KEEP; do
    [ -n "${!v:-}" ] && envs+=("$v=${!v}")
  done
}

session_own() {
  if [ -n "${as_user[*]}" ]; then
    chown -R "$user:" "$tmp/run" "$tmp/home" "$tmp/log"
  fi
  chmod 700 "$tmp/run"
}

# session_wait_env SECONDS LOG: waits for the session's start hook to write
# its environment to $tmp/log/session.env; fails with the log otherwise.
session_wait_env() {
  local i
  session_group "$session"
  for i in $(seq $(($1 * 20))); do
    [ -s "$tmp/log/session.env" ] && grep -q '^READY=1' "$tmp/log/session.env" && return 0
    kill -0 "$session" 2>/dev/null || break
    sleep 0.05
  done
  echo "with-$session_name.sh: the desktop session did not start:" >&2
  local f
  for f in "$tmp/session.log" "$2"; do
    [ -s "$f" ] && tail -n 60 "$f" >&2
  done
  exit 1
}

session_value() { sed -n "s/^$1=//p" "$tmp/log/session.env" | tail -n1; }

in_session() { "${as_user[@]}" env -i "${envs[@]}" "${session_env[@]}" "$@"; }

# Runs the command in the session and ends with its exit code. It runs in the
# background so that a signal to us (a test's time-out) stops the session at
# once, not only after the command has ended by itself; in a process group of
# its own, which the end stops with all that the command started there.
session_run() {
  cd "$tmp/home" || exit 1
  setsid "${as_user[@]}" env -i "${envs[@]}" "${session_env[@]}" "$@" &
  local pid=$!
  session_group "$pid"
  wait "$pid"
}

# Waits until the desktop portal offers screenshots on the session bus.
session_wait_portal() {
  local i
  for i in $(seq 300); do
    if in_session gdbus call --session --dest org.freedesktop.portal.Desktop \
         --object-path /org/freedesktop/portal/desktop --method org.freedesktop.DBus.Properties.Get \
         org.freedesktop.portal.Screenshot version >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "with-$session_name.sh: the desktop portal offers no screenshots" >&2
  exit 1
}
