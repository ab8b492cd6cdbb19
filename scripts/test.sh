#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# ZUVO_SANITIZE=1 builds and tests with AddressSanitizer + UndefinedBehaviorSanitizer instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build="${ZUVO_BUILD_DIR:-build}"
opts=()
if [ "${ZUVO_SANITIZE:-0}" = 1 ]; then
  build="${ZUVO_BUILD_DIR:-build-asan}"
  opts+=(-DZUVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$build" -G Ninja "${opts[@]}"
ninja -C "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
