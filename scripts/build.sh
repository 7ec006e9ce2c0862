#!/usr/bin/env bash
# Release build of both programs into build/release/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQN_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
