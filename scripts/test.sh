#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, each on its own X server
# (Xvfb with openbox) that the test starts and stops. Then once more with
# AddressSanitizer and UndefinedBehaviorSanitizer, and then every fuzzer for
# 30 s (scripts/fuzz.sh); a finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/build.sh build
# A test against the real window manager that misses its timing on a loaded
# machine gets one more run; a fault fails both.
ctest_args=(--output-on-failure -j2 --repeat until-pass:2)
(cd build && ctest "${ctest_args[@]}")
if [ "${KF_NO_SANITIZE:-}" != 1 ]; then
  scripts/build.sh build-asan -DKF_SANITIZE=ON
  # Qt and fontconfig keep caches until exit; leaks are not what this run looks for.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest "${ctest_args[@]}")
fi
if [ "${KF_NO_FUZZ:-}" != 1 ]; then
  FUZZ_SECONDS=30 scripts/fuzz.sh
fi
