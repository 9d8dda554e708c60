# shellcheck shell=bash
# Shared by the scripts that run a headless Wayland desktop session
# (with-gnome.sh, with-kde.sh, with-sway.sh): source it, don't run it.
#
# They set: tmp (the session's folder, removed at the end), user, as_user (the
# command prefix that runs as that user), envs (the session's environment),
# session (the process group of the session, ended at the end).
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# This script's name, for its messages.
session_script=$(basename "$0")

# session_options USAGE SPEC ARGS...: the options every session takes, -s WxH
# (size, default 1024x768) and -S SCALE (scale, default 1), and the script's
# own, as read_options reads SPEC, handed to its function option; sets args to
# the command.
session_options() {
  local usage=$1 spec=$2
  shift 2
  size=1024x768 scale=1
  read_options session_option "[-s WxH] [-S scale] $usage" "s:S:$spec" "$@"
}

# shellcheck disable=SC2034 # the caller's
session_option() {
  case "$1" in
    s) size=$2 ;;
    S) scale=$2 ;;
    *) option "$@" ;;
  esac
}

# session_need WHAT TOOL...: fails where one of the tools is missing, saying
# that WHAT needs them.
session_need() {
  local what=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$session_script: $tool is missing; $what need the packages of scripts/install-deps.sh" >&2
      exit 1
    }
  done
}

# session_user: as root, the unprivileged user that the session and the
# command run as, made when missing, and as_user, the prefix that runs a
# command as that user (none otherwise).
session_user() {
  user=kachelfang-test
  as_user=()
  [ "$(id -u)" = 0 ] || return 0
  id "$user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" ||
    { echo "$session_script: cannot create the user $user" >&2; exit 1; }
  as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups)
}

# session_begin NAME: the temporary folder, the stop on every path, and, as
# root, the unprivileged user that the session and the command run as.
session_begin() {
  session_name=$1
  tmp=$(mktemp -d "/tmp/kachelfang-$session_name.XXXXXX")
  chmod 755 "$tmp"
  session=
  helpers=()
  trap session_end EXIT
  trap 'exit 130' INT TERM HUP
  session_user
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
# checkout in a private temporary folder), or one in /tmp where the session
# has a /tmp of its own (session_private_tmp=1), is out of the session's
# reach: the command, and the programs it starts from beside itself, are
# copied.
# shellcheck disable=SC2034 # the caller's
session_command() {
  local cmd f hidden=0
  cmd=$(type -P "$1") || { echo "$session_script: no command $1" >&2; exit 1; }
  # the command runs in the session's home
  case "$cmd" in */*) cmd=$(realpath "$cmd") ;; esac
  cmd_args=("$cmd" "${@:2}")
  case "$cmd" in /tmp/*) [ "${session_private_tmp:-0}" = 0 ] || hidden=1 ;; esac
  if [ $hidden = 0 ] && [ -n "${as_user[*]}" ] && ! "${as_user[@]}" test -x "$cmd" 2>/dev/null; then
    hidden=1
  fi
  [ $hidden = 1 ] || return 0
  mkdir -p "$tmp/bin"
  for f in "$cmd" "$(dirname "$cmd")"/{kachelfang,kachelfang-clipboard,fake_portal,bench_portal_floor,kachelfang-test-pointer}; do
    [ -f "$f" ] && cp -p "$f" "$tmp/bin/"
  done
  chmod -R a+rX "$tmp/bin"
  cmd_args=("$tmp/bin/$(basename "$cmd")" "${@:2}")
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

# session_bus_config TYPE ADDRESS [ANYONE]: a bus's configuration that lets
# in its own user (with ANYONE=1, every user), and activates nothing.
session_bus_config() {
  local anyone=''
  [ "${3:-0}" = 1 ] && anyone=$'\n    <allow user="*"/>'
  cat <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">$anyone
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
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
  echo "$session_script: the desktop session did not start:" >&2
  local f
  for f in "$tmp/session.log" "$2"; do
    [ -s "$f" ] && tail -n 60 "$f" >&2
  done
  exit 1
}

# session_wait_x11_wm SECONDS: waits until a window manager has claimed
# XWayland's screen; fails when none has by then.
session_wait_x11_wm() {
  for _ in $(seq $(($1 * 20))); do
    in_session xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.05
  done
  in_session xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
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
  echo "$session_script: the desktop portal offers no screenshots" >&2
  exit 1
}
