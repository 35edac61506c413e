#!/usr/bin/env bash
# Runs the product on the virtual token. Usage: scripts/demo.sh [--reset]
# Everything the demo touches lives under build/demo-env: nothing of the
# machine or of the user's real folders is changed. The token keeps its state
# between runs; --reset starts again with a fresh token and settings.
# Demo PINs: user 12345678, SO 87654321 (settings: CV5_DEMO_USER_PIN,
# CV5_DEMO_SO_PIN).
set -euo pipefail
reset=0
for arg in "$@"; do
  case "$arg" in
    --reset) reset=1 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "Unknown option: $arg (usage: scripts/demo.sh [--reset])" >&2; exit 64 ;;
  esac
done
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/deps.sh
cmake --preset release >/dev/null
# Only the programs the demo runs (the test command builds the rest).
cmake --build --preset release -j "$(nproc)" --target CV5_Manager CV5_voruv cv5 cv5cfg cv5token cv5csp11
bin="$top/build/release/bin"

env_dir="$top/build/demo-env"
if [ "$reset" = 1 ] && [ -d "$env_dir" ]; then
  # The programs still running on the old state (the manager, the Certificate Register of either
  # edition) are ended first, in their orderly way, and waited for: each holds its instance lock until
  # it has ended.
  if [ -d "$env_dir/runtime" ]; then
    for program in CV5_Manager CV5_voruv certmoor; do
      [ -x "$bin/$program" ] || continue
      XDG_RUNTIME_DIR="$env_dir/runtime" CV5_ROOT="$env_dir/root" XDG_DATA_HOME="$env_dir/data" \
        CV5_VTOKEN_DIR="$env_dir/data/corvalin-cv5/vtoken" "$bin/$program" -t >/dev/null 2>&1 || true
    done
    for lock in "$env_dir"/runtime/corvalin-cv5/mutex-*.lock; do
      [ -e "$lock" ] || continue
      flock -w 20 "$lock" true || echo "A program of the old demo did not end: $lock" >&2
    done
  fi
  rm -rf "$env_dir"
  echo "Demo state removed: starting with a fresh token."
fi
mkdir -p "$env_dir"/{root,data,runtime}
chmod 700 "$env_dir/runtime"
export CV5_ROOT="$env_dir/root"
export XDG_DATA_HOME="$env_dir/data"
export XDG_RUNTIME_DIR="$env_dir/runtime"
export CV5_VTOKEN_DIR="$env_dir/data/corvalin-cv5/vtoken"

# The product key as an installation leaves it; the demo's build-tree module stays out of the user's
# real NSS databases (NssRegister off).
install_dir="$CV5_ROOT/opt/Quillant/Corvalin_CV5"
mkdir -p "$install_dir/lang" "$CV5_ROOT/etc/corvalin-cv5"
if [ ! -f "$CV5_ROOT/etc/corvalin-cv5/HKLM.reg" ]; then
  cat > "$CV5_ROOT/etc/corvalin-cv5/HKLM.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Quillant\Corvalin CV5]
"Path"="$install_dir/"
"Version"="5.0.0"
"NssRegister"=dword:00000000
REG
fi

# The Certificate Register's settings: icon and balloons shown, a double-click on the icon starts the
# manager, the initial user PIN and certificates that expire within 30 days are pointed out.
if [ -x "$bin/cv5cfg" ] && [ ! -f "$install_dir/cv5cfg.ini" ]; then
  printf '%s\n' '[Others]' 'show_voruv_logo=1' 'show_msg=1' 'show_always=1' 'exec_mgr_if_dbclcik=1' \
    'exec_mgr_name=CV5_Manager' 'cert_update_note=30' '[Applications]' 'url_to_visit=-' \
    '[PIN]' 'note_if_default=1' 'note_not_cancel=0' | "$bin/cv5cfg" write "$install_dir/cv5cfg.ini"
fi
[ -x "$bin/CV5_Manager" ] && ln -sf "$bin/CV5_Manager" "$install_dir/CV5_Manager"

if [ -x "$bin/cv5token" ] && [ ! -d "$CV5_VTOKEN_DIR" ]; then
  bash scripts/demo-token.sh "$bin"
fi

# Absolute paths, quoted for the shell, so the lines work pasted into a terminal in any folder.
echo "To try the token from another terminal (any folder), paste:"
printf '  export CV5_ROOT=%q XDG_DATA_HOME=%q\n' "$CV5_ROOT" "$XDG_DATA_HOME"
printf '  export XDG_RUNTIME_DIR=%q CV5_VTOKEN_DIR=%q\n' "$XDG_RUNTIME_DIR" "$CV5_VTOKEN_DIR"
printf '  export PATH=%q:"$PATH"\n' "$bin"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: this machine has no X or Wayland session to show the windows on."
  echo "Run the demo under a virtual display instead:  xvfb-run -a scripts/demo.sh"
  echo "(the demo environment is ready in $env_dir)"
  exit 2
fi

started=0
# The Certificate Register beside the manager: its icon sits in the desktop's tray (without a tray its
# own balloon window shows the notices). It ends with the demo.
if [ -x "$bin/CV5_voruv" ]; then
  "$bin/CV5_voruv" -t >/dev/null 2>&1 || true
  echo "Starting CV5_voruv (the Certificate Register); try: $bin/cv5token remove --slot 1"
  "$bin/CV5_voruv" &
  trap '"$bin/CV5_voruv" -t >/dev/null 2>&1 || true' EXIT
  started=1
fi
# The administrator's image shows every page; CV5_DEMO_ROLE=user shows the end user's.
manager="$bin/CV5_Manager_ADMIN"
[ "${CV5_DEMO_ROLE:-admin}" = user ] && manager="$bin/CV5_Manager"
manager_pid=""
if [ -x "$manager" ]; then
  echo "Starting $(basename "$manager") on the virtual token; close its window to end the demo."
  "$manager" &
  manager_pid=$!
  started=1
fi
if [ "$started" = 0 ]; then
  echo "Nothing to start yet: the programs are not built in this tree."
  exit 0
fi
if [ -n "$manager_pid" ]; then
  wait "$manager_pid"
else
  wait
fi
