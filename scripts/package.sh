#!/usr/bin/env bash
# Builds the Debian package: a release build of the programs (no tests, no benchmarks) in build/package,
# then "cpack -G DEB". Prints the package's path. Install it with "apt-get install ./<file>.deb".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV5_BUILD_TESTS=OFF -DCV5_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/corvalin-cv5_*.deb
