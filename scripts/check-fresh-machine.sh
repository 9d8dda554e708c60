#!/usr/bin/env bash
# Runs the README's test command on a freshly bootstrapped Debian 12, the way CI
# meets the project: a minimal system in a chroot, the project's tracked files
# copied in, a bare environment. Needs root and takes a while (debootstrap, the
# packages, two builds, every test). Not part of CI.
#
#   check-fresh-machine.sh [-r DIR] [-k] [-c] [-m MIRROR]
#   -r DIR     reuse the Debian system in DIR (bootstrapped there first when DIR is
#              empty or missing); KF_CHROOT=DIR does the same. Kept afterwards.
#   -k         keep the fresh system afterwards (its path is printed)
#   -c         let the fresh system's apt take packages this machine has already
#              downloaded (its /var/cache/apt/archives), and leave new ones there
#   -m MIRROR  Debian mirror for debootstrap (default: the one this machine's apt
#              sources install Debian from)
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD
. scripts/lib.sh

reuse=${KF_CHROOT:-} keep=0 mirror= cache=0
while getopts 'r:kcm:h' opt; do
  case $opt in
    r) reuse=$OPTARG ;;
    k) keep=1 ;;
    c) cache=1 ;;
    m) mirror=$OPTARG ;;
    *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done

if [ "$(id -u)" != 0 ]; then
  echo "check-fresh-machine: needs root (debootstrap, chroot, mount)" >&2
  exit 2
fi
if [ -z "$mirror" ]; then
  mirror=$(apt_mirror)
  [ -n "$mirror" ] || { echo "check-fresh-machine: the apt sources name no Debian mirror; give one with -m MIRROR" >&2; exit 2; }
fi
command -v git >/dev/null || { echo "check-fresh-machine: needs git to list the project's files" >&2; exit 2; }
command -v debootstrap >/dev/null || ensure_packages debootstrap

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

# Written once debootstrap has finished: a folder that a broken run left
# half filled is not taken for a system.
done_mark=$root/.kachelfang-bootstrapped
if [ ! -e "$done_mark" ]; then
  echo "== debootstrap --variant=minbase bookworm $root ($mirror)"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$log" 2>&1 \
    || { tail -n 30 "$log" >&2; echo "check-fresh-machine: FAILED: debootstrap (log: $log)" >&2; exit 1; }
  touch "$done_mark"
else
  echo "== reusing the Debian system in $root"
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
  mount --bind /var/cache/apt/archives "$root/var/cache/apt/archives"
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

echo "== running ./scripts/test.sh in the chroot (output also in $log)"
set +e
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root CI=true \
  /bin/bash -c 'cd /root/kachelfang && ./scripts/test.sh' 2>&1 | tee -a "$log"
status=${PIPESTATUS[0]}
set -e

echo
echo "== summary"
# Per build: its folder, every attempt that failed (ctest runs a failed test
# once more), the count, and what failed in the end.
awk '/^Test project /                   { print "build " $3; next }
     /\*\*\*(Failed|Timeout|Exception)/  { sub(/^ */, ""); print "  attempt failed: " $0; next }
     /^[0-9]+% tests passed/            { print "  " $0; next }
     /^The following tests FAILED/      { print "  " $0; failed = 1; next }
     failed && /^[[:space:]]+[0-9]+ - / { print "  " $0; next }
     { failed = 0 }' "$log"
if [ "$status" = 0 ]; then
  echo "check-fresh-machine: PASSED: ./scripts/test.sh on a fresh Debian 12 (log: $log)"
else
  echo "check-fresh-machine: FAILED: ./scripts/test.sh ended with $status on a fresh Debian 12 (log: $log)"
fi
exit "$status"
