#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each on its seed corpus for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target ...]  (default: every fuzz/corpus/*)
# New inputs go to build/fuzz/corpus/<target>/, crashes to build/fuzz/findings/<target>/; the script
# fails when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

bash scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

failed=()
for t in "${targets[@]}"; do
  bin="build/fuzz/bin/$t"
  work="build/fuzz/corpus/$t"
  findings="build/fuzz/findings/$t"
  mkdir -p "$work" "$findings"
  echo "== $t: ${seconds}s"
  # One process: the machine's cores are shared with the build and the other suites.
  if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$bin" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -artifact_prefix="$findings/" -print_final_stats=1 >"build/fuzz/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 40 "build/fuzz/$t.log"
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "build/fuzz/$t.log" | tail -n 2 || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (see build/fuzz/findings/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no finding"
