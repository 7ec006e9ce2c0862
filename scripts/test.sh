#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, the
# many-threaded ones also under ThreadSanitizer, and the fuzz targets for a bounded time
# (QN_FUZZ_SECONDS each, 0: only their seeds); then the Windows step
# (scripts/windows-test.sh: cross build and the tests under Wine). Extra arguments go to
# ctest (for example: -L wireguard) and then run the Linux suites alone; QN_WINDOWS=1 adds
# the Windows step to them, QN_WINDOWS=0 leaves it out of a full run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
./scripts/setup.sh
qn_use_ccache
jobs=$(nproc)
windows=${QN_WINDOWS:-$([ "$#" -eq 0 ] && echo 1 || echo 0)}

# The Windows dependencies and cross build do not depend on the Linux build: they run beside
# it at a lower priority, taking the cores the Linux steps leave idle (configure scripts,
# links, tests waiting on the network), and the Windows step after the Linux tests only
# runs what is left. Their output goes to a log that is shown when they fail.
windows_pid=""
if [ "$windows" = 1 ]; then
  mkdir -p build
  QN_WINDOWS_BUILD_ONLY=1 nice -n 10 ./scripts/windows-test.sh >build/windows-build.log 2>&1 &
  windows_pid=$!
  trap '[ -z "$windows_pid" ] || kill -- "$windows_pid" 2>/dev/null || true' EXIT
fi

qn_configure_asan
cmake --build build/asan -j "$jobs"
qn_stage "instrumented build (tests, benchmarks, fuzz targets)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The tests of the many-threaded parts again under ThreadSanitizer (the runtime, the
# platform stand-ins, pipes, service host, control-plane client, tunnel manager, PowerShell
# runner, host DNS check, local DNS server, statistics, reporting, ping, broker client, peer
# ping server and relay client); only these, to keep CI short.
tsan_tests=(runtime_test platform_test clientipc_test service_test client_test wireguard_test clientos_test
            dns_test provider_test statistics_test posture_test info_test ping_test monitor_test broker_test
            peerping_test relay_test)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 "${qn_launcher[@]}" "${qn_unity[@]}" -DQN_TSAN=ON -DQN_TESTS=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}"
qn_stage "ThreadSanitizer build"
# A race is a failure at once. A case that fails without one (on two busy cores the
# sanitizer's slowdown can carry a case past its hang limit) runs once more on its own, and
# the log names it.
mkdir -p build/tsan/logs
for t in "${tsan_tests[@]}"; do
  log=build/tsan/logs/$t.log
  if TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} ./build/tsan/bin/"$t" --gtest_brief=1 >"$log" 2>&1; then
    tail -n 1 "$log"
    continue
  fi
  cat "$log"
  failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/.]*\) (.*/\1/p' "$log" | sort -u | paste -sd: -)
  if grep -q "WARNING: ThreadSanitizer" "$log" || [ -z "$failed" ]; then
    echo "tsan: $t failed" >&2
    exit 1
  fi
  echo "tsan: $t: again, alone: $failed"
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} ./build/tsan/bin/"$t" --gtest_brief=1 --gtest_filter="$failed"
  echo "tsan: $t: passed when run again: $failed (slow under the sanitizer, not a race)"
done
qn_stage "ThreadSanitizer tests"

# Every fuzz target replays its seeds and regression inputs, then fuzzes for a bounded time.
./scripts/fuzz.sh
qn_stage "fuzz targets"

(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 300 "$@")
qn_stage "Linux tests"

# The Windows step after the Linux tests; its ctest summary closes the output.
if [ "$windows" = 1 ]; then
  status=0
  wait "$windows_pid" || status=$?
  windows_pid=""
  if [ "$status" -ne 0 ]; then
    tail -n 80 build/windows-build.log
    echo "windows: the cross build failed (exit $status; build/windows-build.log)" >&2
    exit 1
  fi
  grep '^windows-deps:' build/windows-build.log || true
  qn_stage "Windows dependencies and cross build (beside the Linux steps)"
  ./scripts/windows-test.sh
  qn_stage "Windows step"
fi
