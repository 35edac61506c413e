#!/usr/bin/env bash
# The platform layer's Win32 backend: cross-builds it and the platform tests that hold for every
# backend with mingw-w64 (the win64 preset), then runs them under Wine in a private prefix
# (build/win64/wineprefix, made on the first run). Ends with CTest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installs what it needs itself: the cross compiler and Wine are needed by this step only.
packages=(cmake ninja-build googletest g++-mingw-w64-x86-64-posix wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX="$PWD/build/win64/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$(nproc)"

# One server for the whole run, with the prefix's services started here rather than by the first test,
# whose output CTest would then wait on until they end.
mkdir -p "$WINEPREFIX"
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1
  # No display: windows exist (the message receivers need them) but are never drawn.
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
  # A crashing test ends at once instead of waiting in the debugger until CTest's timeout.
  "$wine" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1 || true
  # The desktop process started with the prefix still runs the default graphics driver: start again.
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  "$wineserver" -p
fi
"$wine" wineboot >/dev/null 2>&1

ctest --preset win64
