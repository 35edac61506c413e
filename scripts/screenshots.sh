#!/usr/bin/env bash
# Renders every page and dialog to PNG under docs/screenshots (the tests
# labelled "screenshot" write them when CV5_SCREENSHOT_DIR is set). The
# manager's screens come twice: in English and with the long-text language
# file tests/manager/lang/long_texts.lng (names ending in "_de").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)"
mkdir -p docs/screenshots
CV5_SCREENSHOT_DIR="$(pwd)/docs/screenshots" ctest --preset debug -L screenshot
echo "Screenshots in docs/screenshots/"
