#!/usr/bin/env bash
# Installs what building and running need when it is missing, builds the program
# and its clipboard helper (no tests, no benchmarks), and starts the program on
# the current display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DKF_TESTS=OFF -- kachelfang kachelfang-clipboard
exec build/bin/kachelfang
