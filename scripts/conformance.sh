#!/usr/bin/env bash
# Runs the conformance test against the virtual token and SoftHSM2 side by side
# and prints how many checks each module passes. Usage: scripts/conformance.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
cmake --build --preset "$preset" --target test_vtoken_conformance cv5csp11 cv5token >/dev/null
bin="build/$preset/bin"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
CV5_BIN_DIR="$PWD/$bin" CV5_CONFORMANCE_REFERENCE=1 "$bin/test_vtoken_conformance" >"$out" 2>&1 || true
for module in cv5 softhsm2; do
    passed=$(grep -c "^\[       OK \] .*/$module " "$out" || true)
    failed=$(grep -c "^\[  FAILED  \] .*/$module, .*\"$module\"$" "$out" || true)
    skipped=$(grep -c "^\[  SKIPPED \] .*/$module " "$out" || true)
    echo "$module: $passed of $((passed + failed)) pass ($skipped skipped)"
    grep "^\[  FAILED  \] .*/$module, .*\"$module\"$" "$out" | sed 's/^\[  FAILED  \] Modules\/[A-Za-z]*\./  failed: /; s/\/'"$module"'.*//' || true
done
