# Shared by the scripts: source it, don't run it.

# Runs a command as root: directly when we are root, else through sudo where
# there is one (which may ask for the password). Fails where neither works.
as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    return 1
  fi
}

# Installs the Debian packages among the arguments that are missing. Where that
# cannot be done, says in one line which command installs them, and fails.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local install="apt-get install --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || { echo "missing Debian packages; as root, run: $install" >&2; return 1; }
    install="sudo $install"
    echo "installing the missing Debian packages with sudo: ${missing[*]}" >&2
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq \
    && as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || { echo "the missing Debian packages could not be installed; run: $install" >&2; return 1; }
}

# The Debian mirror this machine installs from: the first source of a release
# itself (not of its -security or -updates suites), preferring one that carries
# RELEASE (default bookworm), from the deb822 files in /etc/apt/sources.list.d
# or the one-line lists; below ROOT when given. Prints nothing when there is none.
#   apt_mirror [ROOT] [RELEASE]
apt_mirror() {
  local root=${1:-} release=${2:-bookworm} f
  {
    for f in "$root"/etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'function flush(  i, j) {
             if (deb && enabled) for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print suites[j], uris[i]
             deb = 0; enabled = 1; nu = ns = 0
           }
           BEGIN { enabled = 1 }
           /^[[:space:]]*$/ { flush(); next }
           /^#/ { next }
           tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1; next }
           tolower($1) == "enabled:" { enabled = tolower($2) != "no"; next }
           tolower($1) == "uris:" { for (i = 2; i <= NF; i++) uris[++nu] = $i; next }
           tolower($1) == "suites:" { for (i = 2; i <= NF; i++) suites[++ns] = $i; next }
           END { flush() }' "$f"
    done
    cat "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*.list 2>/dev/null \
      | awk '$1 == "deb" {
               i = 2
               if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ } # options
               if (i + 1 <= NF) print $(i + 1), $i
             }'
  } | awk -v release="$release" '$1 !~ /[-\/]/ && $2 !~ /-security\/?$/ {
             if ($1 == release) { print $2; found = 1; exit }
             if (first == "") first = $2
           }
           END { if (!found && first != "") print first }' || true # no sources.list, or read no further: the answer stands
}

# Prints the id of the first visible window whose title matches, waiting up to
# 15 s. Polls rather than "search --sync": that one dies of an X error when a
# window vanishes while it looks, as the program's windows do on "Vorschau".
# Where a window manager runs, a window it has taken on (WM_STATE): a frame may
# carry the title of the window it holds (mutter 48 draws its frames in a
# client of its own, each a top-level window).
find_window() {
  local w managed=0
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && managed=1
  for _ in $(seq 300); do
    for w in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
      if [ "$managed" = 0 ] || xprop -id "$w" WM_STATE 2>/dev/null | grep -q 'window state: Normal'; then
        echo "$w"
        return
      fi
    done
    sleep 0.05
  done
}
