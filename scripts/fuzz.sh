#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/asan, the instrumented build the tests also come from,
# replays every seed and regression input once, then fuzzes each target for a bounded time.
#   QN_FUZZ_SECONDS  seconds per target (default 30; 0 replays the inputs only)
#   QN_FUZZ_JOBS     targets fuzzed at once (default: the number of cores, at most 4)
# Arguments name the targets to run (default: all). New inputs are kept in build/fuzz/corpus,
# crashing ones in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
qn_use_ccache
seconds=${QN_FUZZ_SECONDS:-30}
jobs=${QN_FUZZ_JOBS:-$(nproc)}
[ "$jobs" -le 4 ] || jobs=4
qn_configure_asan
cmake --build build/asan -j "$(nproc)" --target fuzzers

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build/fuzz/artifacts build/fuzz/logs

# Seeds and regressions first: each must run clean.
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  inputs=()
  for d in "fuzz/corpus/$name" "fuzz/regressions/$name"; do [ -d "$d" ] && inputs+=("$d"); done
  if ! ./build/asan/bin/"$t" -runs=0 -artifact_prefix="build/fuzz/artifacts/$t-" "${inputs[@]}" >"build/fuzz/logs/$t.replay" 2>&1; then
    cat "build/fuzz/logs/$t.replay"
    echo "fuzz: $t fails on a seed or regression input" >&2
    exit 1
  fi
done

[ "$seconds" -gt 0 ] || exit 0

# A time-out per input (-timeout) only catches a hang, on a busy machine too.
fuzzOne() {
  local t=$1 name=${1%_fuzz}
  mkdir -p "build/fuzz/corpus/$name"
  if ./build/asan/bin/"$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$t-" "build/fuzz/corpus/$name" "fuzz/corpus/$name" \
      >"build/fuzz/logs/$t.log" 2>&1; then
    echo "fuzz: $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/logs/$t.log" | grep -o '[0-9]*$') runs, no failure"
  else
    tail -n 60 "build/fuzz/logs/$t.log"
    echo "fuzz: $t FAILED; the input is in build/fuzz/artifacts/" >&2
    return 1
  fi
}
export -f fuzzOne
export seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzzOne {}'
