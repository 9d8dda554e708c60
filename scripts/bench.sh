#!/usr/bin/env bash
# Builds and runs every benchmark on a private X server and prints one table:
# each figure beside its yardstick measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
echo "| figure                                       | ours           | yardstick                          | theirs         | ratio  | goal                   | met  |"
echo "|----------------------------------------------|----------------|------------------------------------|----------------|--------|------------------------|------|"
scripts/with-xserver.sh -s 1024x768x24 -- build/bin/bench_startup
