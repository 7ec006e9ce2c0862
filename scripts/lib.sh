# Shared by the build and test scripts (sourced, not run).

# A compiler cache for every build: ccache keeps its cache in the user's cache folder, so a
# second run on the same machine, in this clone or a fresh one elsewhere, compiles little.
# Paths below the clone are hashed relative to it, so clones in other folders share entries.
qn_launcher=()
qn_use_ccache() {
  command -v ccache >/dev/null || return 0
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd -P)}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
  qn_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
}

# The Linux builds of CI compile each target's files in batches (CMake's unity build): the
# files of a library or test program share their heavy headers, and each batch parses them
# and optimises their templates once instead of once per file. A name that two files of one
# target both define at file scope is then an error: give such helpers distinct names.
qn_unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)

# The one instrumented build (clang-16, AddressSanitizer and UndefinedBehaviorSanitizer with
# libFuzzer's coverage): the tests, the benchmarks and the fuzz targets all come from it.
qn_configure_asan() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "${qn_launcher[@]}" "${qn_unity[@]}" \
    -DQN_SANITIZE=ON -DQN_FUZZ=ON -DQN_TESTS=ON -DQN_BENCH=ON >/dev/null
}

# Prints when a stage ended and the processor time this script's finished children have used
# so far, so a CI log shows where its time went; on a machine with N free cores a stage that
# keeps them busy takes about its processor time over N.
qn_stage_t0=$SECONDS
qn_stage() {
  local f="${TMPDIR:-/tmp}/qn-times.$$" cpu
  # The builtin, without a subshell: a subshell's children are not this shell's.
  times >"$f"
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); n += p[1] * 60 + p[2] } printf "%d", n }' "$f")
  rm -f "$f"
  echo "stage: $1 done at $((SECONDS - qn_stage_t0)) s (processor time so far: $cpu s)"
}
