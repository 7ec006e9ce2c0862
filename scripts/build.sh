#!/usr/bin/env bash
# Release build of both programs and the lab program (qnlab) into build/release/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQN_TESTS=OFF -DQN_LAB=ON >/dev/null
cmake --build build/release -j "$(nproc)"
