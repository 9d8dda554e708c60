#!/usr/bin/env bash
# Runs every test labelled wm-timing or desktop N times on one build, and
# prints how often each passed and failed: that they pass every time is shown
# here, not hoped for.
#   repeat-desktop-tests.sh [N] [BUILD]
#   N      how many times (default 5)
#   BUILD  the build folder (default build), made with
#          scripts/build.sh BUILD -DKF_TESTS=ON
# Each round is one ctest run (KF_JOBS tests side by side, default 2, as
# scripts/test.sh runs them); the output of every failed test is kept in
# BUILD/repeat/round-K.log. Exits 1 when any test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=5 dir=build
for arg in "$@"; do
  case "$arg" in
    '' | *[!0-9]*) dir=$arg ;;
    *) rounds=$arg ;;
  esac
done
[ "$rounds" -ge 1 ] || { echo "repeat-desktop-tests.sh: N is at least 1" >&2; exit 2; }
[ -f "$dir/CTestTestfile.cmake" ] || {
  echo "repeat-desktop-tests.sh: $dir is no build with tests; make one with scripts/build.sh $dir -DKF_TESTS=ON" >&2
  exit 2
}
labels='^(wm-timing|desktop)$'
mapfile -t tests < <(cd "$dir" && ctest -N -L "$labels" | sed -n 's/^ *Test *#[0-9]*: //p')
[ ${#tests[@]} -gt 0 ] || { echo "repeat-desktop-tests.sh: no test labelled wm-timing or desktop in $dir" >&2; exit 2; }
mkdir -p "$dir/repeat"
declare -A passed failed skipped
for t in "${tests[@]}"; do passed[$t]=0 failed[$t]=0 skipped[$t]=0; done

for ((round = 1; round <= rounds; round++)); do
  echo "== round $round of $rounds"
  out="$dir/repeat/round-$round.log"
  (cd "$dir" && ctest -L "$labels" -j"${KF_JOBS:-2}" --output-on-failure) >"$out" 2>&1 || true
  # ctest's own line for each test: "1/9 Test #31: name ....   Passed   5.2 sec"
  while read -r name result; do
    [ -n "${passed[$name]+set}" ] || continue
    case "$result" in
      Passed) passed[$name]=$((passed[$name] + 1)) ;;
      Skipped | Not) skipped[$name]=$((skipped[$name] + 1)) ;;
      *) failed[$name]=$((failed[$name] + 1))
         echo "   failed: $name ($(grep -m1 -E 'FAIL!|Timeout|Segmentation|Abort|ERROR|error:' <(
           awk -v name="$name" '$0 ~ "Test *#[0-9]*: " name " " { keep = 1 } keep' "$out") || echo "see $out"))" ;;
    esac
  done < <(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) [ .*]*\([A-Za-z]*\).*/\1 \2/p' "$out")
done

width=4
for t in "${tests[@]}"; do [ ${#t} -gt $width ] && width=${#t}; done
printf '\n%-*s  %6s  %6s  %7s\n' "$width" test passed failed "not run"
status=0
for t in "${tests[@]}"; do
  printf '%-*s  %6s  %6s  %7s\n' "$width" "$t" "${passed[$t]}/$rounds" "${failed[$t]}" "${skipped[$t]}"
  [ "${failed[$t]}" = 0 ] && [ "$((passed[$t] + skipped[$t]))" = "$rounds" ] || status=1
done
exit $status
