#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when missing.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config
  clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-translations-l10n
  libgl-dev libxkbcommon-dev
  libxcb1-dev libxcb-shm0-dev libxcb-image0-dev libxcb-randr0-dev libxcb-xinerama0-dev
  libwayland-dev wayland-protocols
  zlib1g-dev
  libbenchmark-dev
  xvfb openbox xdotool xclip x11-utils x11-xserver-utils imagemagick
  weston xwayland qt6-wayland
  sway swaybg grim wl-clipboard dbus-daemon dbus-bin libglib2.0-bin pipewire
  xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk
  fonts-dejavu-core locales procps
  desktop-file-utils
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
  # KDE Plasma: KWin on Wayland with its title bars (breeze), the KDE portal
  # and what its dialogs need to load
  kwin-wayland kwin-style-breeze qtwayland5 plasma-workspace xdg-desktop-portal-kde
  qml-module-org-kde-kirigami2 qml-module-qtquick-controls2 qml-module-qtquick-layouts
  # the session scripts: setpriv, unshare
  util-linux
)
. "$(dirname "$0")/lib.sh"
ensure_packages "${pkgs[@]}"
# The German locale is used by the tests of locale-aware number input.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  if [ "$(id -u)" = 0 ]; then
    sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null
  fi
fi
