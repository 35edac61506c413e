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
cmake --build --preset release -j "$(nproc)" --target CV5_Manager cv5token cv5csp11
bin="$top/build/release/bin"

env_dir="$top/build/demo-env"
if [ "$reset" = 1 ] && [ -d "$env_dir" ]; then
  # A manager still running on the old state is ended first, in its orderly way.
  if [ -x "$bin/CV5_Manager" ] && [ -d "$env_dir/runtime" ]; then
    XDG_RUNTIME_DIR="$env_dir/runtime" CV5_ROOT="$env_dir/root" XDG_DATA_HOME="$env_dir/data" \
      CV5_VTOKEN_DIR="$env_dir/data/corvalin-cv5/vtoken" "$bin/CV5_Manager" -t || true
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

# The product key as an installation leaves it.
install_dir="$CV5_ROOT/opt/Quillant/Corvalin_CV5"
mkdir -p "$install_dir/lang" "$CV5_ROOT/etc/corvalin-cv5"
if [ ! -f "$CV5_ROOT/etc/corvalin-cv5/HKLM.reg" ]; then
  cat > "$CV5_ROOT/etc/corvalin-cv5/HKLM.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Quillant\Corvalin CV5]
"Path"="$install_dir/"
"Version"="5.0.0"
REG
fi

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
# The administrator's image shows every page; CV5_DEMO_ROLE=user shows the end user's.
manager="$bin/CV5_Manager_ADMIN"
[ "${CV5_DEMO_ROLE:-admin}" = user ] && manager="$bin/CV5_Manager"
if [ -x "$manager" ]; then
  echo "Starting $(basename "$manager") on the virtual token; close its window to end the demo."
  "$manager" &
  started=1
fi
if [ "$started" = 0 ]; then
  echo "Nothing to start yet: the programs are not built in this tree."
  exit 0
fi
wait
