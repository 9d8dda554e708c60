#!/usr/bin/env bash
# Builds the fuzzers (clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz) and runs each on its seeds
# (fuzz/corpus/<target>) for FUZZ_SECONDS seconds, default 60. The percentage
# fuzzer runs once in the C and once in the German locale. Any finding fails
# the run; the input that found it is kept in build-fuzz/findings/.
#   fuzz.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
scripts/install-deps.sh --test
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DKF_FUZZ=ON
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_clipboard_exact fuzz_clipboard_helper fuzz_clipboard_picture
                                     fuzz_bmp_writer fuzz_resize_percent)
mkdir -p build-fuzz/findings build-fuzz/logs
failed=()
for target in "${targets[@]}"; do
  locales=(C.UTF-8)
  [ "$target" = fuzz_resize_percent ] && locales=(C.UTF-8 de_DE.UTF-8)
  for locale in "${locales[@]}"; do
    # What the fuzzer learns is kept between runs, apart from the seeds.
    learnt=build-fuzz/learnt/$target
    log=build-fuzz/logs/$target-$locale.log
    mkdir -p "$learnt"
    echo "== $target ($locale, ${seconds} s)"
    if ! LC_ALL=$locale UBSAN_OPTIONS=print_stacktrace=1 \
         "build-fuzz/bin/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
           -artifact_prefix="build-fuzz/findings/$target-" "$learnt" "fuzz/corpus/$target" \
           > "$log" 2>&1; then
      tail -n 60 "$log"
      failed+=("$target ($locale)")
    else
      grep -E '^stat::|^Done' "$log" || true
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
  exit 1
fi
