#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, the
# many-threaded ones also under ThreadSanitizer, and the fuzz targets for a bounded time
# (QN_FUZZ_SECONDS each, 0: only their seeds); then the Windows step
# (scripts/windows-test.sh: cross build and the tests under Wine). Extra arguments go to
# ctest (for example: -L wireguard) and then run the Linux suites alone; QN_WINDOWS=1 adds
# the Windows step to them, QN_WINDOWS=0 leaves it out of a full run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_SANITIZE=ON -DQN_TESTS=ON -DQN_BENCH=ON >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests of the many-threaded parts again under ThreadSanitizer (the runtime, the
# platform stand-ins, pipes, service host, control-plane client, tunnel manager, PowerShell
# runner, host DNS check, local DNS server, statistics, reporting, ping, broker client, peer
# ping server and relay client); only these, to keep CI short.
tsan_tests=(runtime_test platform_test clientipc_test service_test client_test wireguard_test clientos_test
            dns_test provider_test statistics_test posture_test info_test ping_test monitor_test broker_test
            peerping_test relay_test)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_TSAN=ON -DQN_TESTS=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} ./build/tsan/bin/"$t" --gtest_brief=1
done

# Every fuzz target replays its seeds and regression inputs, then fuzzes for a bounded time.
./scripts/fuzz.sh

(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 300 "$@")

# The Windows step after the Linux tests; its ctest summary closes the output.
windows=${QN_WINDOWS:-$([ "$#" -eq 0 ] && echo 1 || echo 0)}
if [ "$windows" = 1 ]; then
  ./scripts/windows-test.sh
fi
