#!/usr/bin/env bash
# The Windows step: cross-builds qnManagerService.exe, qnTunnelService.exe and the tests with
# mingw-w64 into build/windows, runs the manager's command line under Wine's service
# manager, and runs the tests (ctest label "windows") under Wine. Extra arguments go to ctest.
# QN_WINDOWS_BUILD_ONLY=1 stops after the build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
root="$PWD"
jobs=${QN_WINDOWS_JOBS:-$(nproc)}
prefix="$(./scripts/windows-deps.sh)"
qn_use_ccache

# --- The manager end to end under Wine (ctest label "windows-e2e") ---
# Its Linux side (the fakes and the checks, tests/windows-e2e) is a program of a Linux build:
# QN_WINDOWS_E2E_LINUX_BUILD, else CI's instrumented build (build/asan, which scripts/test.sh
# has built in full before this step; made here when missing, from the compiler cache).
e2e_build=${QN_WINDOWS_E2E_LINUX_BUILD:-build/asan}
e2e_host="$root/$e2e_build/bin/qn-windows-e2e"
# --- end of the end-to-end block ---

cmake -S . -B build/windows "${qn_launcher[@]}" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQN_WINDOWS_PREFIX="$prefix" \
  "${qn_unity[@]}" -DCMAKE_BUILD_TYPE=Release -DQN_TESTS=ON -DQN_WINDOWS_E2E_HOST="$e2e_host" >/dev/null
# Both programs and the test programs that run under Wine, nothing else.
cmake --build build/windows -j "$jobs" --target windows_step
[ "${QN_WINDOWS_BUILD_ONLY:-0}" != 1 ] || exit 0

# --- The end-to-end run's Linux side, built after the Linux steps (CI's build is theirs) ---
if [ ! -f "$e2e_build/build.ninja" ]; then
  [ "$e2e_build" = build/asan ] || { echo "windows: $e2e_build is no configured build" >&2; exit 1; }
  qn_configure_asan
fi
cmake --build "$e2e_build" -j "$jobs" --target qn-windows-e2e
# --- end of the end-to-end block ---

# A Wine prefix of this build's own, headless, kept alive for the whole step.
export QN_WINEPREFIX="$root/build/windows/wine"
export WINEPREFIX="$QN_WINEPREFIX" WINEDEBUG=-all
if [ ! -f "$QN_WINEPREFIX/system.reg" ]; then
  mkdir -p "$QN_WINEPREFIX"
  ./scripts/wine-run.sh wineboot --init >/dev/null 2>&1
fi
# wineboot's own server lingers a few seconds after its last client, and a second server
# for the prefix refuses to start (exit 2): end whatever server this prefix has, then start
# the persistent one.
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
run() { ./scripts/wine-run.sh "$@"; }
manager=build/windows/bin/qnManagerService.exe

# The command line: an unknown word prints the usage text and exits 2; install, start, stop
# and remove work against Wine's service manager.
status=0
run "$manager" bogus 2>/dev/null || status=$?
[ "$status" -eq 2 ] || { echo "windows: unknown word exited $status, not 2" >&2; exit 1; }
install_dir='C:\qnwindows-test\'
mkdir -p "$QN_WINEPREFIX/drive_c/qnwindows-test"
run reg add 'HKLM\SOFTWARE\Quenloft' /v ConfigPath /t REG_SZ /d "$install_dir" /f >/dev/null 2>&1
run "$manager" remove >/dev/null 2>&1 || true
run "$manager" install
run "$manager" start
# The service accepts Stop from its second status report on: a minute at most.
stopped=0
for _ in $(seq 60); do
  if run "$manager" stop 2>/dev/null; then stopped=1; break; fi
  sleep 1
done
[ "$stopped" -eq 1 ] || { echo "windows: the service never took Stop" >&2; exit 1; }
run "$manager" remove
echo "windows: qnManagerService usage, install, start, stop and remove work under Wine"

cd build/windows
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 -L windows "$@" || status=$?

# --- What the end-to-end run under Wine skipped, and why (ctest shows no passing output) ---
if [ -f Testing/Temporary/LastTest.log ]; then
  grep -A1 ': Skipped$' Testing/Temporary/LastTest.log | grep -v -e ': Skipped$' -e '^--$' | sort | uniq -c |
    sed 's/^ *\([0-9]*\) /windows: skipped (\1 checks): /' || true
fi
# --- end of the end-to-end block ---
exit "$status"
