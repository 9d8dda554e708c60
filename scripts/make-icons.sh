#!/usr/bin/env bash
# Renders the PNG icons from the SVG one; run after changing the SVG and commit
# the PNGs with it, so that building needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")/../data/icons/hicolor"
if ! command -v rsvg-convert >/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "rsvg-convert is missing (Debian package librsvg2-bin; run as root to install it)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends librsvg2-bin >/dev/null
fi
for size in 48 256; do
  mkdir -p "${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" scalable/apps/kachelfang.svg -o "${size}x${size}/apps/kachelfang.png"
done
