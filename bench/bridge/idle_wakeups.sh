#!/usr/bin/env bash
# Wake-ups of the real daemon CV5_voruv while idle with one token present: on the virtual token (its own
# blocking event wait) against SoftHSM2 behind the bridge (polled), from the same build, on one private
# Xvfb display without a tray. A wake-up is a context switch of any of the daemon's threads.
# Usage: bench/bridge/idle_wakeups.sh [BIN_DIR] [IDLE]   (default build/release/bin, 30)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(cd "${1:-build/release/bin}" && pwd)
idle=${2:-30}
for p in CV5_voruv cv5cfg cv5token libcv5csp11.so libcv5bridge.so; do
  [ -e "$bin/$p" ] || { echo "missing $bin/$p (build CV5_voruv cv5cfg cv5token cv5csp11 cv5bridge)" >&2; exit 2; }
done
[ -e /usr/lib/softhsm/libsofthsm2.so ] || { echo "SoftHSM2 is not installed (scripts/deps.sh)" >&2; exit 2; }

work=$(mktemp -d /tmp/cv5-bridgeidle.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/displayfd")" QT_QPA_PLATFORM=xcb

switches() {
  local total=0 f
  for f in /proc/"$1"/task/*/status; do
    total=$(( total + $(awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {s += $2} END {print s}' "$f") ))
  done
  echo "$total"
}

# run NAME MODULE_LINE: a fresh world with one token, the daemon idle for $idle s; prints wake-ups per second.
run() {
  local name=$1 w=$work/$1
  mkdir -p "$w/root/etc/corvalin-cv5" "$w/root/opt/cv5" "$w/data" "$w/run" "$w/hsm/tokens"
  chmod 700 "$w/run"
  export CV5_ROOT=$w/root XDG_DATA_HOME=$w/data XDG_RUNTIME_DIR=$w/run CV5_VTOKEN_DIR=$w/data/vtoken
  export SOFTHSM2_CONF=$w/hsm/softhsm2.conf
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$w/hsm/tokens" > "$SOFTHSM2_CONF"
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"Path"="%s/"\n%s' \
    "$w/root/opt/cv5" "$2" > "$w/root/etc/corvalin-cv5/HKLM.reg"
  printf '[Others]\nshow_voruv_logo=0\nshow_msg=0\n' | "$bin/cv5cfg" write "$w/root/opt/cv5/cv5cfg.ini"
  if [ "$name" = vtoken ]; then
    "$bin/cv5token" init-dir --slots 2 >/dev/null
    "$bin/cv5token" create --serial BENCH-IDLE --slot 1 >/dev/null
  else
    softhsm2-util --init-token --free --label Bench --so-pin 87654321 --pin 12345678 >/dev/null
  fi
  "$bin/CV5_voruv" >/dev/null 2>&1 & local pid=$!
  pids+=($pid)
  sleep 3
  local s0; s0=$(switches "$pid")
  sleep "$idle"
  awk -v a="$(switches "$pid")" -v b="$s0" -v t="$idle" 'BEGIN { printf "%.2f", (a - b) / t }'
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

v=$(run vtoken "")
b=$(run bridge "\"PKCS11Module\"=\"$bin/libcv5bridge.so\"
\"BridgeTarget\"=\"/usr/lib/softhsm/libsofthsm2.so\"
")
echo "bin: $bin   idle: ${idle}s with one token present   display: $DISPLAY"
printf '%-34s %10s\n' "wake-ups/s, virtual token" "$v"
printf '%-34s %10s\n' "wake-ups/s, SoftHSM2 behind bridge" "$b"
