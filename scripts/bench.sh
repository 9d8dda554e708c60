#!/usr/bin/env bash
# Builds and runs every benchmark on a private X server and prints one table:
# each figure beside its yardstick measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/build.sh build -DKF_TESTS=ON
echo "| figure                                       | ours           | yardstick                          | theirs         | ratio  | goal                   | met  |"
echo "|----------------------------------------------|----------------|------------------------------------|----------------|--------|------------------------|------|"
scripts/with-xserver.sh -s 1024x768x24 -- build/bin/bench_startup
scripts/with-xserver.sh -s 1920x1080x24 -- build/bin/bench_grab
scripts/with-xserver.sh -s 3840x2160x24 -- build/bin/bench_grab
build/bin/bench_scale
build/bin/bench_save
scripts/with-xserver.sh -- build/bin/bench_clipboard
scripts/with-xserver.sh -s 3840x2160x24 -- build/bin/bench_memory
scripts/with-xserver.sh -- build/bin/bench_memory --scale-cycles
scripts/with-sway.sh -s 1920x1080 -- "$PWD/build/bin/bench_wayland_grab" sway
scripts/with-gnome.sh -s 1920x1080 -- "$PWD/build/bin/bench_wayland_grab" gnome
# 77: KDE Plasma cannot take screenshots on this machine (with-kde.sh says why)
scripts/with-kde.sh -s 1920x1080 -- "$PWD/build/bin/bench_wayland_grab" kde || [ $? = 77 ]
