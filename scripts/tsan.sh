#!/usr/bin/env bash
# The threaded suites under ThreadSanitizer: the token watcher against the UI thread, the virtual
# token's multi-thread and cross-process tests, and the daemon monitor's event thread and worker.
# Only their targets are built, to keep CI short.
set -euo pipefail
cd "$(dirname "$0")/.."
suites=(test_mgr_token_vtoken test_shell_main_dlg test_vtoken_module test_vtoken_processes test_daemon_monitor)
bash scripts/deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target "${suites[@]}"
regex="^($(IFS='|'; echo "${suites[*]}"))\\."
ctest --preset tsan -R "$regex"
