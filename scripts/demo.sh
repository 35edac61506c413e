#!/usr/bin/env bash
# Runs the product on the virtual token. Usage: scripts/demo.sh
# Everything the demo touches lives under build/demo-env: nothing of the
# machine or of the user's real folders is changed. Remove that folder to
# start again with a fresh token. Demo PINs: user 12345678, SO 87654321
# (settings: CV5_DEMO_USER_PIN, CV5_DEMO_SO_PIN).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/deps.sh
cmake --preset release >/dev/null
# Only the programs the demo runs (the test command builds the rest).
cmake --build --preset release -j "$(nproc)" --target CV5_Manager cv5token cv5csp11
bin="$top/build/release/bin"

env_dir="$top/build/demo-env"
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
