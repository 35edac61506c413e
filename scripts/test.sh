#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [preset]  (asan, debug or release)
# The default, asan, runs them under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
bash scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
