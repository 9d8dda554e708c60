# shellcheck shell=bash
# Shared by the scripts: source it, don't run it.

# Reads the options in front of a command, each handed to the function HANDLER
# (HANDLER NAME [VALUE]), and sets args to the command that follows them:
#   read_options HANDLER USAGE SPEC ARGS...
# SPEC names the options, "s:" one that takes a value, "n" one that takes
# none. The first word that is none of them ends the options, and so does --,
# which goes. No command: the usage, and exit 2.
read_options() {
  local handler=$1 usage=$2 spec=$3
  shift 3
  while [ $# -gt 0 ]; do
    case "$1" in
      --) shift; break ;;
      -[[:alnum:]])
        case "$spec" in
          *"${1#-}:"*) "$handler" "${1#-}" "$2"; shift 2 ;;
          *"${1#-}"*) "$handler" "${1#-}"; shift ;;
          *) break ;;
        esac ;;
      *) break ;;
    esac
  done
  [ $# -gt 0 ] || { echo "usage: $0 $usage -- command..." >&2; exit 2; }
  # shellcheck disable=SC2034 # the caller's
  args=("$@")
}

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
  local root=${1:-} release=${2:-bookworm} f suite uri first=
  while read -r suite uri; do
    case "$suite" in *[-/]*) continue ;; esac
    case "$uri" in *-security | *-security/) continue ;; esac
    if [ "$suite" = "$release" ]; then
      echo "$uri"
      return 0
    fi
    [ -n "$first" ] || first=$uri
  done < <(
    for f in "$root"/etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && deb822_sources <"$f"
    done
    for f in "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && one_line_sources <"$f"
    done
  )
  [ -z "$first" ] || echo "$first"
}

# Prints "SUITE URI" for every suite and address of each enabled paragraph
# of type deb in the deb822 sources file on the input.
deb822_sources() {
  local line key='' words types=() enabled=() uris=() suites=() on u s
  while IFS= read -r line; do
    case "$line" in
      '#'*) continue ;;
      *[![:space:]]*) ;;
      *) # a blank line ends the paragraph
         on=${enabled[0]:-yes}
         if [[ " ${types[*]} " == *" deb "* ]] && [ "${on,,}" != no ]; then
           for u in "${uris[@]}"; do
             for s in "${suites[@]}"; do echo "$s $u"; done
           done
         fi
         key='' types=() enabled=() uris=() suites=()
         continue ;;
    esac
    case "$line" in
      [[:space:]]*) read -r -a words <<<"$line" ;; # the field goes on
      *:*) key=${line%%:*} key=${key,,}
           read -r -a words <<<"${line#*:}"
           [ "$key" != enabled ] || enabled=() ;;
      *) continue ;;
    esac
    case "$key" in
      types) types+=("${words[@]}") ;;
      enabled) enabled+=("${words[@]}") ;;
      uris) uris+=("${words[@]}") ;;
      suites) suites+=("${words[@]}") ;;
    esac
  done < <(cat; printf '\n\n') # the last paragraph ends too
}

# Prints "SUITE URI" for each line "deb [OPTIONS] URI SUITE..." of the one-line
# sources list on the input.
one_line_sources() {
  local words i
  while read -r -a words; do
    [ "${words[0]:-}" = deb ] || continue
    i=1
    if [[ ${words[1]:-} == '['* ]]; then
      while [ "$i" -lt ${#words[@]} ] && [[ ${words[i]} != *']' ]]; do i=$((i + 1)); done
      i=$((i + 1))
    fi
    [ $((i + 1)) -ge ${#words[@]} ] || echo "${words[i + 1]} ${words[i]}"
  done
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
