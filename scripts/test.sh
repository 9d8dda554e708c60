#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, each on its own X server
# (Xvfb with openbox) that the test starts and stops. Then once more with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
(cd build && ctest --output-on-failure -j2)
if [ "${KF_NO_SANITIZE:-}" != 1 ]; then
  scripts/build.sh build-asan -DKF_SANITIZE=ON
  # Qt and fontconfig keep caches until exit; leaks are not what this run looks for.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j2)
fi
