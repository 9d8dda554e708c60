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
  libbenchmark-dev libdbus-1-dev libpng-dev
  xvfb openbox xdotool xclip x11-utils x11-xserver-utils imagemagick
  weston xwayland qt6-wayland
  sway swaybg grim wl-clipboard dbus-daemon dbus-bin libglib2.0-bin pipewire
  xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk
  fonts-dejavu-core locales procps
  desktop-file-utils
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
