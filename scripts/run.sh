#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
ninja -C build ruvo_vedez_ov
exec ./build/bin/ruvo_vedez_ov
