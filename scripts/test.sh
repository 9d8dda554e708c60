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

# Runs every test of a build once. A failure fails the run, with one exception:
# a test labelled wm-timing (tests/CMakeLists.txt says which and why) depends
# on how fast a real window manager answers, and gets one more run, announced
# here with the first run's first failure. Fails when a test fails for good.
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
  [ -s "$failed" ] || return "$status" # ctest itself failed: nothing to retry
  local labelled again=() reasons=() final=0
  # read before ctest -N below writes a new test log
  while IFS=: read -r _ name; do
    reason="$name: $(first_failure "$dir" "$name")"
    if grep -qE '==ERROR: |runtime error:' <<<"$(output_of "$dir" "$name")"; then
      reason+=" (sanitizer report)"
    fi
    reasons+=("$reason")
  done <"$failed"
  labelled=$(cd "$dir" && ctest -N -L '^wm-timing$' | sed -n 's/^ *Test *#[0-9]*: //p')
  for reason in "${reasons[@]}"; do
    name=${reason%%: *}
    # a sanitizer's report is a fault, whatever the test depends on
    if ! grep -qxF "$name" <<<"$labelled"; then
      echo "FAILED $name: no second run, it does not depend on the window manager's timing: ${reason#*: }"
      final=1
    elif [[ $reason == *"(sanitizer report)" ]]; then
      echo "FAILED $name: no second run for a sanitizer's report: ${reason#*: }"
      final=1
    else
      again+=("$name")
      echo "RETRY $name: depends on the window manager's timing; first run failed: ${reason#*: }"
    fi
  done
  [ "$final" = 0 ] || return 1
  local pattern
  pattern="^($(IFS='|'; echo "${again[*]}"))\$"
  (cd "$dir" && env "$@" ctest --output-on-failure -R "$pattern")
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
