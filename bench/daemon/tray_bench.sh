#!/usr/bin/env bash
# The daemon's start and idle figures against a bare Qt program that shows one tray icon, both from
# the same build, on the same private Xvfb display with trayer as the system tray.
#   start to icon:  from the start of the process until its icon is embedded in the tray (median of N)
#   resident memory: VmRSS once the program has been idle for 2 s
#   idle wake-ups:  context switches of all threads of an idle program over IDLE seconds (no token)
#   idle CPU time:  user + system time of the idle daemon over IDLE seconds with a token present
# Usage: bench/daemon/tray_bench.sh [BIN_DIR] [N] [IDLE]   (default build/release/bin, 10, 60)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(cd "${1:-build/release/bin}" && pwd)
runs=${2:-10}
idle=${3:-60}
for p in CV5_voruv bench_bare_tray cv5cfg cv5token libcv5csp11.so; do
  [ -e "$bin/$p" ] || { echo "missing $bin/$p (build CV5_voruv bench_bare_tray cv5cfg cv5token cv5csp11)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/cv5-traybench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root/etc/corvalin-cv5" "$work/root/opt/cv5" "$work/data" "$work/run"
chmod 700 "$work/run"
export CV5_ROOT=$work/root XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run CV5_VTOKEN_DIR=$work/data/vtoken
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"Path"="%s/"\n"NssRegister"=dword:00000000\n' \
  "$work/root/opt/cv5" > "$work/root/etc/corvalin-cv5/HKLM.reg"
printf '[Others]\nshow_voruv_logo=1\nshow_msg=1\nshow_always=1\n' | "$bin/cv5cfg" write "$work/root/opt/cv5/cv5cfg.ini"
"$bin/cv5token" init-dir --slots 2 >/dev/null

exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/displayfd")"
export QT_QPA_PLATFORM=xcb
trayer --edge bottom --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xwininfo -root -tree 2>/dev/null | grep -q '"panel": ("panel" "trayer")' && break; sleep 0.05; done

# Names of the windows embedded in trayer's panel.
icons() {
  xwininfo -root -tree 2>/dev/null | awk '
    /"panel": \("panel" "trayer"\)/ { match($0, /^ */); depth = RLENGTH; inside = 1; next }
    inside && /0x/ { match($0, /^ */); if (RLENGTH <= depth) { inside = 0; next } if ($2 ~ /^"/) print $2 }'
}

now_ns() { date +%s%N; }

# start_to_icon PROGRAM NAME: milliseconds from the start until the icon is embedded; the program ends.
start_to_icon() {
  local program=$1 name=$2 t0 t1 pid
  t0=$(now_ns)
  "$program" >/dev/null 2>&1 &
  pid=$!
  while ! icons | grep -q "\"$name\""; do
    if [ $(( ($(now_ns) - t0) / 1000000 )) -gt 10000 ]; then echo "timeout" >&2; break; fi
  done
  t1=$(now_ns)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  # Wait until the icon is gone before the next run.
  while icons | grep -q "\"$name\""; do sleep 0.02; done
  echo $(( (t1 - t0) / 1000000 ))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
switches() {
  local total=0 f
  for f in /proc/"$1"/task/*/status; do
    total=$(( total + $(awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {s += $2} END {print s}' "$f") ))
  done
  echo "$total"
}
threads() { ls /proc/"$1"/task | wc -l; }
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$1/stat"; }

echo "bin: $bin   runs: $runs   idle: ${idle}s   display: $DISPLAY"
d_start=$(for _ in $(seq "$runs"); do start_to_icon "$bin/CV5_voruv" CV5_voruv; done | median)
b_start=$(for _ in $(seq "$runs"); do start_to_icon "$bin/bench_bare_tray" bench_bare_tray; done | median)

"$bin/CV5_voruv" >/dev/null 2>&1 & dpid=$!; pids+=($dpid)
"$bin/bench_bare_tray" >/dev/null 2>&1 & bpid=$!; pids+=($bpid)
sleep 2
d_rss=$(rss_kb "$dpid"); b_rss=$(rss_kb "$bpid")
d_sw0=$(switches "$dpid"); b_sw0=$(switches "$bpid")
sleep "$idle"
d_sw=$(( $(switches "$dpid") - d_sw0 )); b_sw=$(( $(switches "$bpid") - b_sw0 ))

# A token present: the daemon registers it, then idles again.
"$bin/cv5token" create --serial BENCH-IDLE --slot 1 >/dev/null
sleep 2
d_cpu0=$(cpu_ms "$dpid"); b_cpu0=$(cpu_ms "$bpid")
d_tsw0=$(switches "$dpid")
sleep "$idle"
d_cpu=$(awk -v a="$(cpu_ms "$dpid")" -v b="$d_cpu0" 'BEGIN { print a - b }')
b_cpu=$(awk -v a="$(cpu_ms "$bpid")" -v b="$b_cpu0" 'BEGIN { print a - b }')
d_tsw=$(( $(switches "$dpid") - d_tsw0 ))

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
printf '%-26s %12s %12s %8s\n' "" "CV5_voruv" "bare tray" "ratio"
printf '%-26s %10s ms %10s ms %8s\n' "start to icon (median)" "$d_start" "$b_start" "$(ratio "$d_start" "$b_start")"
printf '%-26s %10s kB %10s kB %8s\n' "resident memory (idle)" "$d_rss" "$b_rss" "$(ratio "$d_rss" "$b_rss")"
printf '%-26s %13s %12s %8s\n' "wake-ups in ${idle}s (idle)" "$d_sw" "$b_sw" "$(ratio "$d_sw" "$b_sw")"
printf '%-26s %10s ms %10s ms %8s\n' "CPU in ${idle}s, token in" "$d_cpu" "$b_cpu" "$(ratio "$d_cpu" "$b_cpu")"
printf '%-26s %13s %12s\n' "wake-ups in ${idle}s, token" "$d_tsw" "-"
printf '%-26s %13s %12s\n' "threads" "$(threads "$dpid")" "$(threads "$bpid")"
