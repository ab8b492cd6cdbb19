#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once as a normal build, then
# once with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/).
# ZUVO_SANITIZE=0 skips the sanitizer pass; ZUVO_SANITIZE=only runs just that pass.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
mode="${ZUVO_SANITIZE:-1}"
jobs="$(nproc)"

run_pass() { # build-dir cmake-options...
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

if [ "$mode" != only ]; then
  run_pass build
fi
if [ "$mode" != 0 ]; then
  export LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  run_pass build-asan -DZUVO_SANITIZE=ON -DZUVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
fi
