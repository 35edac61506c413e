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
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

# One target per core at a time, each for the full time; a target's log is printed once it ends.
run_target() {
  local t="$1" bin="build/fuzz/bin/$1" work="build/fuzz/corpus/$1" findings="build/fuzz/findings/$1"
  mkdir -p "$work" "$findings"
  if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$bin" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -artifact_prefix="$findings/" -print_final_stats=1 >"build/fuzz/$t.log" 2>&1; then
    echo "== $t: ${seconds}s, no finding"
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "build/fuzz/$t.log" | tail -n 2 || true
  else
    echo "== $t: FINDING"
    tail -n 40 "build/fuzz/$t.log"
    touch "build/fuzz/$t.failed"
  fi
}

jobs_max="$(nproc)"
rm -f build/fuzz/*.failed
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do
    wait -n || true
  done
  run_target "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  [ -e "build/fuzz/$t.failed" ] && failed+=("$t")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (see build/fuzz/findings/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no finding"
