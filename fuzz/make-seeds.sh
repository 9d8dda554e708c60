#!/usr/bin/env bash
# Makes the seeds in fuzz/corpus anew: a real capture on an X server of depth
# 24, 30, 16 and 8 each (what the clipboard then holds), and the hostile cases.
# Needs the fuzz build (scripts/fuzz.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=build-fuzz/bin/kf_fuzz_seeds
export ASAN_OPTIONS=detect_leaks=0
"$seeds" hostile fuzz/corpus
for depth in 24 30 16 8; do
  scripts/with-xserver.sh -n -s "64x48x$depth" -- "$seeds" capture fuzz/corpus "capture-depth$depth"
done
