#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
step() { echo "run: $*"; }
step "installing what is missing (scripts/install-deps.sh)"
bash scripts/install-deps.sh
step "configuring the build in build/"
cmake -S . -B build -G Ninja
step "building ruvo_vedez_ov"
ninja -C build ruvo_vedez_ov
step "starting the service (SIGINT or SIGTERM stops it)"
exec ./build/bin/ruvo_vedez_ov
