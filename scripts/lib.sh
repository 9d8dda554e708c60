# Shared by the scripts: source it, don't run it.

# Installs the Debian packages among the arguments that are missing (as root).
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Prints the id of the first visible window whose title matches, waiting up to
# 15 s. Polls rather than "search --sync": that one dies of an X error when a
# window vanishes while it looks, as the program's windows do on "Vorschau".
find_window() {
  local w
  for _ in $(seq 300); do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1) || :
    [ -n "$w" ] && { echo "$w"; return; }
    sleep 0.05
  done
}
