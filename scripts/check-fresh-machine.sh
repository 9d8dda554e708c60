#!/usr/bin/env bash
# Runs the README's two commands on a freshly bootstrapped Debian 12 or 13, the
# way a new user and CI meet the project: a minimal system in a chroot, the
# project's tracked files copied in, a bare environment. First the run
# command with nothing installed yet: ./scripts/run.sh must build the program
# and start it, here on an X server of this machine, where its control window
# is closed again once it shows; then the test command. Needs root and takes a
# while (debootstrap, the packages, three builds, every test). Not part of CI.
#
#   check-fresh-machine.sh [-s RELEASE] [-r DIR] [-k] [-c] [-m MIRROR]
#   -s RELEASE bookworm (Debian 12, the default) or trixie (Debian 13)
#   -r DIR     reuse the Debian system in DIR (bootstrapped there first when DIR is
#              empty or missing); KF_CHROOT=DIR does the same. Kept afterwards.
#   -k         keep the fresh system afterwards (its path is printed)
#   -c         let the fresh system's apt take packages downloaded before and leave
#              new ones there: this machine's own (/var/cache/apt/archives) for its
#              own release, a cache of the release's own for another one
#              (/var/cache/kachelfang-apt/RELEASE)
#   -m MIRROR  Debian mirror for debootstrap (default: the one this machine's apt
#              sources install Debian from)
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD
. scripts/lib.sh

release=bookworm reuse=${KF_CHROOT:-} keep=0 mirror= cache=0
while getopts 's:r:kcm:h' opt; do
  case $opt in
    s) release=$OPTARG ;;
    r) reuse=$OPTARG ;;
    k) keep=1 ;;
    c) cache=1 ;;
    m) mirror=$OPTARG ;;
    *) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
case "$release" in
  bookworm) debian="Debian 12 (bookworm)" ;;
  trixie) debian="Debian 13 (trixie)" ;;
  *) echo "check-fresh-machine: the release is bookworm or trixie, not $release" >&2; exit 2 ;;
esac

if [ "$(id -u)" != 0 ]; then
  echo "check-fresh-machine: needs root (debootstrap, chroot, mount) to check a fresh $debian" >&2
  exit 2
fi
if [ -z "$mirror" ]; then
  mirror=$(apt_mirror "" "$release")
  [ -n "$mirror" ] ||
    { echo "check-fresh-machine: the apt sources name no Debian mirror for $debian; give one with -m MIRROR" >&2; exit 2; }
fi
command -v git >/dev/null || { echo "check-fresh-machine: needs git to list the project's files" >&2; exit 2; }
# debootstrap, and the X server with a window manager that the run command's
# program shows on, with the tools that find its window and close it; and
# what builds scripts/with-xserver.sh's probe that waits for the window manager
ensure_packages debootstrap xvfb openbox x11-utils xdotool gcc libc6-dev pkg-config libxcb1-dev

if [ -n "$reuse" ]; then
  root=$(realpath -m "$reuse")
  mkdir -p "$root"
  keep=1
else
  root=$(mktemp -d /var/tmp/kachelfang-fresh.XXXXXX)
fi
# The chroot's / as on any machine: the tests' unprivileged users must get in.
chmod 755 "$root"
log=$(mktemp /var/tmp/kachelfang-fresh-log.XXXXXX)
mounted=()

# Everything mounted under the chroot, deepest first.
mounts_below() {
  findmnt -rn -o TARGET | awk -v r="$root" 'index($0, r "/") == 1' | sort -r
}

cleanup() {
  local rc=$? pid m
  set +e
  # Whatever the tests left running inside (a stray X server, a clipboard
  # helper) would keep the mounts busy.
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
  done
  mounts_below | while IFS= read -r m; do umount -l "$m"; done
  if [ -n "$(mounts_below)" ]; then
    echo "check-fresh-machine: still mounted below $root, left in place:" >&2
    mounts_below >&2
  elif [ "$keep" = 1 ]; then
    echo "check-fresh-machine: the system stays in $root"
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The packages downloaded before, for this release only: one release's
# packages are no use to another's apt, and must not pass for them.
if [ "$cache" = 1 ]; then
  if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = "$release" ]; then
    archives=/var/cache/apt/archives
  else
    archives=/var/cache/kachelfang-apt/$release
  fi
  mkdir -p "$archives/partial"
fi

# Written once debootstrap has finished, naming the release: a folder that a
# broken run left half filled is not taken for a system, nor one of another
# release for this one.
done_mark=$root/.kachelfang-bootstrapped
if [ ! -e "$done_mark" ]; then
  echo "== debootstrap --variant=minbase $release $root ($mirror)"
  debootstrap --variant=minbase ${archives:+--cache-dir="$archives"} "$release" "$root" "$mirror" >"$log" 2>&1 \
    || { tail -n 30 "$log" >&2; echo "check-fresh-machine: FAILED: debootstrap of $debian (log: $log)" >&2; exit 1; }
  echo "$release" >"$done_mark"
elif [ "$(cat "$done_mark")" != "$release" ]; then
  echo "check-fresh-machine: $root holds a system of another release ($(cat "$done_mark")), not $debian" >&2
  exit 2
else
  echo "== reusing the $debian system in $root"
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# Its / a mount point of its own, as on a machine: a session that makes its
# mounts private (GNOME's) needs that.
mount --bind "$root" "$root"
mounted+=("$root")
mkdir -p "$root/proc" "$root/sys" "$root/dev"
for m in proc sys dev dev/pts dev/shm; do
  mount --bind "/$m" "$root/$m"
  mounted+=("$root/$m")
done
if [ "$cache" = 1 ]; then
  mkdir -p "$root/var/cache/apt/archives"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  mounted+=("$root/var/cache/apt/archives")
fi

# The project as a clean clone has it: its tracked files, as they are in this
# working tree.
rm -rf --one-file-system "$root/root/kachelfang"
mkdir -p "$root/root/kachelfang"
git ls-files -z | while IFS= read -r -d '' f; do
  if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi # not what was deleted here
done \
  | tar --null -T - -cf - | tar -xf - -C "$root/root/kachelfang"
echo "== copied $(git ls-files | wc -l) tracked files from $project ($(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ', with changes'))"

# Runs a command in the chroot as the README's commands run: a bare environment.
in_chroot() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"
}

# The run command, with nothing installed yet: on an X server of this machine
# with a window manager, whose socket the chroot is given. Passed once the
# program's control window is shown (the window manager has taken it on) and
# the program ends as it is closed, with the window manager's Alt+F4.
run_check() {
  local socket=/tmp/.X11-unix/X${DISPLAY#:} pid w status
  # as on any machine: the sessions' XWayland, run as a user, puts its socket there too
  mkdir -p "$root/tmp/.X11-unix"
  chmod 1777 "$root/tmp/.X11-unix"
  touch "$root$socket"
  mount --bind "$socket" "$root$socket"
  in_chroot DISPLAY="$DISPLAY" /bin/bash -c 'cd /root/kachelfang && ./scripts/run.sh' &
  pid=$!
  # installing and building come first: as long as that takes, while it runs
  w=
  while [ -z "$w" ] && kill -0 "$pid" 2>/dev/null; do
    w=$(find_window '^Screenshot$')
  done
  if [ -z "$w" ]; then
    wait "$pid"
    echo "check-fresh-machine: FAILED: ./scripts/run.sh ended with $? on a fresh $debian before the program showed"
    return 1
  fi
  echo "== the program shows its control window (0x$(printf %x "$w")); closing it"
  # a plain key, pressed and released through the server: sent to the window
  # (key --window) it would stay down once the window has gone
  xdotool windowactivate --sync "$w"
  xdotool key alt+F4
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "check-fresh-machine: FAILED: the program started by ./scripts/run.sh on a fresh $debian does not end when its control window is closed"
    return 1
  fi
  status=0
  wait "$pid" || status=$?
  if [ "$status" != 0 ]; then
    echo "check-fresh-machine: FAILED: ./scripts/run.sh ended with $status on a fresh $debian"
    return 1
  fi
  echo "check-fresh-machine: PASSED: ./scripts/run.sh built and started the program on a fresh $debian"
}
export -f run_check in_chroot find_window
export root debian

echo "== running ./scripts/run.sh in the chroot, with nothing installed yet (output also in $log)"
set +e
scripts/with-xserver.sh -w openbox -- bash -c run_check 2>&1 | tee -a "$log"
run_status=${PIPESTATUS[0]}
# what the X server's socket was bound to is gone with it
mounts_below | while IFS= read -r m; do
  case "$m" in "$root"/tmp/.X11-unix/*) umount -l "$m" && rm -f "$m" ;; esac
done

echo "== running ./scripts/test.sh in the chroot (output also in $log)"
in_chroot CI=true /bin/bash -c 'cd /root/kachelfang && ./scripts/test.sh' 2>&1 | tee -a "$log"
status=${PIPESTATUS[0]}
set -e

echo
echo "== summary ($debian)"
if [ "$run_status" = 0 ]; then
  echo "run command: PASSED: ./scripts/run.sh built and started the program with only what running needs"
else
  echo "run command: FAILED (see above and $log)"
fi
# Per build: its folder, every attempt that failed, the count, and what failed in the end.
awk '/^Test project /                   { print "build " $3; next }
     /\*\*\*(Failed|Timeout|Exception)/  { sub(/^ */, ""); print "  attempt failed: " $0; next }
     /^[0-9]+% tests passed/            { print "  " $0; next }
     /^The following tests FAILED/      { print "  " $0; failed = 1; next }
     failed && /^[[:space:]]+[0-9]+ - / { print "  " $0; next }
     { failed = 0 }' "$log"
if [ "$status" = 0 ]; then
  echo "check-fresh-machine: PASSED: ./scripts/test.sh on a fresh $debian (log: $log)"
else
  echo "check-fresh-machine: FAILED: ./scripts/test.sh ended with $status on a fresh $debian (log: $log)"
fi
[ "$run_status" = 0 ] || status=1
exit "$status"
