#!/usr/bin/env bash
# Installs the Debian packages that are missing: what building and running the
# program need, and with --test also what the tests, the benchmarks and the
# fuzzers need. Not as root: through sudo, or one line says what to run.
#   install-deps.sh [--test]
set -euo pipefail
case "${1:-}" in
  '') testing=0 ;;
  --test) testing=1 ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac
# Building the program and its clipboard helper, and running them: Qt with its
# German texts, xcb, Wayland's protocol code, zlib, and the font of the
# controls (Liberation Sans, with the widths their designed sizes hold).
# qt6-wayland lets a Wayland desktop without XWayland show why the program
# cannot start there.
run_pkgs=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n
  libgl-dev libxkbcommon-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev
  libwayland-dev wayland-protocols
  zlib1g-dev
  fonts-liberation2
  qt6-wayland
)
# The tests, benchmarks and fuzzers: clang's libFuzzer; X servers, a window
# manager and the tools that play the user and other programs; a Wayland
# desktop (sway, weston) with its portals and session bus, and dbus-x11, with
# which D-Bus could start a bus of its own through the X server; the checks of
# the installed listing and manual page; OCR (tesseract, German), which reads
# the window managers' title bars back from the screen.
pkgs=(
  clang libclang-rt-dev
  libdbus-1-dev libpng-dev
  xvfb openbox xdotool xclip x11-utils x11-xserver-utils imagemagick
  weston xwayland
  sway swaybg grim wl-clipboard dbus-daemon dbus-bin dbus-x11 libglib2.0-bin pipewire
  xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk
  appstream man-db
  fonts-dejavu-core locales procps
  tesseract-ocr tesseract-ocr-deu
  desktop-file-utils libgdk-pixbuf2.0-bin
)
# The desktops the tests run the program on (tst_blackbox_wms_*, tst_desktop_*):
# ten X11 window managers (scripts/with-xserver.sh -w), and headless GNOME and
# KDE Plasma sessions (scripts/with-gnome.sh, scripts/with-kde.sh). Test-only.
# On Debian 12, with --no-install-recommends: about 370 MB to download and
# 1.1 GB installed on top of the packages above.
pkgs+=(
  # X11 window managers; marco and muffin read their settings schemas from
  # mate-settings-daemon-common and cinnamon-settings-daemon
  xfwm4 kwin-x11 marco mate-settings-daemon-common metacity mutter muffin cinnamon-settings-daemon
  fluxbox icewm i3-wm
  # GNOME: the shell, its portals, settings and keyboard helper (python3-gi)
  gnome-shell xdg-desktop-portal-gnome gnome-settings-daemon gsettings-desktop-schemas dbus-user-session
  wireplumber at-spi2-core python3-gi
  # KDE Plasma: KWin on Wayland with its title bars (breeze) and the KDE
  # portal; KWin's protocols, for the test tool that moves KWin's pointer
  kwin-wayland kwin-style-breeze plasma-workspace xdg-desktop-portal-kde plasma-wayland-protocols
  # the session scripts: setpriv, unshare
  util-linux
)
# Debian 12's KDE portal (Plasma 5.27) is built on Qt 5: Qt 5's Wayland and
# what its dialogs need to load. Plasma 6's portal is on Qt 6, whose Wayland
# is above and whose QML modules come with plasma-workspace.
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
if [ "$release" = 12 ]; then
  pkgs+=(qtwayland5 qml-module-org-kde-kirigami2 qml-module-qtquick-controls2 qml-module-qtquick-layouts)
fi
. "$(dirname "$0")/lib.sh"

[ "$testing" = 1 ] || pkgs=()
ensure_packages "${run_pkgs[@]}" "${pkgs[@]}"
# The German locale is used by the tests of locale-aware number input.
if [ "$testing" = 1 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  as_root sh -c "sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null" \
    || echo "install-deps: the tests need the German locale; as root, enable de_DE.UTF-8 in /etc/locale.gen and run locale-gen" >&2
fi
