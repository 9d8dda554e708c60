#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, each on its own X server
# (Xvfb with openbox) that the test starts and stops. Then once more with
# AddressSanitizer and UndefinedBehaviorSanitizer, and then every fuzzer for
# 30 s (scripts/fuzz.sh); a finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/build.sh build -DKF_TESTS=ON

# Tests that this machine cannot run (ctest: skipped), each with the line
# that says why; listed after each run and again at the very end.
not_run=()
trap 'if [ ${#not_run[@]} -gt 0 ]; then
  echo "NOT RUN on this machine, so not tested here:"; printf "  %s\n" "${not_run[@]}"; fi' EXIT

# Runs every test of a build once; any failure fails the run. Each failed test
# is named with the first line of its output that tells what went wrong.
run_tests() {
  local dir=$1 status=0 reason name
  shift
  (cd "$dir" && env "$@" ctest --output-on-failure -j2) 2>&1 | tee "$dir/ctest-output.log" || status=$?
  while read -r name; do
    reason=$(output_of "$dir" "$name" | grep -m1 'not run:') || reason="(no reason given; see the test log)"
    echo "NOT RUN $name: ${reason#*not run: }"
    not_run+=("$name ($dir): ${reason#*not run: }")
  done < <(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*\*\*\*\(Skipped\|Not Run\).*/\1/p' "$dir/ctest-output.log")
  [ "$status" = 0 ] && return 0
  local failed=$dir/Testing/Temporary/LastTestsFailed.log
  if [ -s "$failed" ]; then
    while IFS=: read -r _ name; do
      echo "FAILED $name: $(first_failure "$dir" "$name")"
    done <"$failed"
  fi
  return "$status"
}

# What a test wrote in its last run.
output_of() {
  awk -v name="$2" '
    $0 ~ "^[0-9]+/[0-9]+ Testing: " name "$" { test = 1; next }
    test && /^Output:/ { inside = 1; next }
    inside && /^<end of output>/ { exit }
    inside { print }
  ' "$1/Testing/Temporary/LastTest.log" 2>/dev/null
}

# The first line of that which tells what went wrong.
first_failure() {
  local line
  line=$(grep -m 1 -E 'FAIL!|Timeout|Segmentation|Abort|ERROR|error:' <<<"$(output_of "$1" "$2")") ||
    line="(no failure line; see the test log)"
  echo "$line"
}

run_tests build
if [ "${KF_NO_SANITIZE:-}" != 1 ]; then
  scripts/build.sh build-asan -DKF_TESTS=ON -DKF_SANITIZE=ON
  # Qt and fontconfig keep caches until exit; leaks are not what this run looks for.
  run_tests build-asan ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
fi
if [ "${KF_NO_FUZZ:-}" != 1 ]; then
  FUZZ_SECONDS=30 scripts/fuzz.sh
fi
