#!/usr/bin/env bash
# Runs the test suite of crypto11 (Thales' Go PKCS#11 client library, Debian package
# golang-github-thalesignite-crypto11-dev) against the virtual token and SoftHSM2, each on a fresh
# token, and prints what passed, failed and was skipped for each.
# Usage: scripts/crypto11.sh [preset]   (installs Go and the package when they are missing)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
need=()
for p in golang-go golang-github-thalesignite-crypto11-dev golang-github-stretchr-testify-dev softhsm2; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
cmake --build --preset "$preset" --target cv5csp11 cv5token >/dev/null
bin="$PWD/build/$preset/bin"

work="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# The package's sources are copied: the suite reads its settings from a file beside them.
src=/usr/share/gocode/src/github.com/ThalesIgnite/crypto11
pkg="$work/gopath/src/github.com/ThalesIgnite/crypto11"
mkdir -p "$(dirname "$pkg")"
cp -r "$src" "$pkg"
(cd "$pkg" && GO111MODULE=off GOPATH="$work/gopath:/usr/share/gocode" GOCACHE="$work/cache" GOFLAGS= \
    go test -c -o "$work/crypto11.test" .)

# The token's own rule wants 8 to 12 characters; SoftHSM2 gets the same PIN.
pin=12345678
# A fresh token of the module in a folder of its own; writes the suite's settings.
fresh() {
    local module="$1" dir="$2" lib
    mkdir -p "$dir"
    if [ "$module" = cv5 ]; then
        export CV5_VTOKEN_DIR="$dir/vtoken"
        "$bin/cv5token" init-dir --slots 2 >/dev/null
        "$bin/cv5token" create --serial C11TEST --label crypto11 --slot 1 >/dev/null
        CV5TOKEN_USER_PIN=$pin CV5TOKEN_SO_PIN=$pin "$bin/cv5token" set --serial C11TEST --user-pin-from-env \
            --so-pin-from-env --flag token-initialized=on --flag user-pin-initialized=on \
            --flag login-required=on >/dev/null
        lib="$bin/libcv5csp11.so"
    else
        mkdir -p "$dir/tokens"
        printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir/tokens" \
            >"$dir/softhsm2.conf"
        export SOFTHSM2_CONF="$dir/softhsm2.conf"
        softhsm2-util --init-token --free --label crypto11 --pin $pin --so-pin $pin >/dev/null
        lib=/usr/lib/softhsm/libsofthsm2.so
    fi
    printf '{"Path":"%s","TokenLabel":"crypto11","Pin":"%s"}' "$lib" "$pin" >"$pkg/config"
}

run() {
    local module="$1" dir="$work/$1"
    # The whole suite in one process, as its authors run it; a panic ends that run.
    fresh "$module" "$dir/whole"
    (cd "$pkg" && timeout 900 "$work/crypto11.test" -test.timeout 800s >"$dir/whole.txt" 2>&1) && whole=ok ||
        whole="$(grep -m1 '^panic:' "$dir/whole.txt" || tail -n1 "$dir/whole.txt")"
    # Then each test in a process of its own, on another fresh token, so that one test's end (and
    # the objects it left) does not hide the others.
    fresh "$module" "$dir/each"
    local out="$dir/out.txt" name
    : >"$out"
    for name in $(cd "$pkg" && "$work/crypto11.test" -test.list '.*'); do
        (cd "$pkg" && timeout 300 "$work/crypto11.test" -test.v -test.run "^${name}\$" -test.timeout 280s \
            >>"$out" 2>&1) || true
    done
    echo "$module: $(grep -c -- '^--- PASS' "$out" || true) tests pass, $(grep -c -- '^--- FAIL' "$out" || true)" \
        "fail, $(grep -c -- '^--- SKIP' "$out" || true) skipped;" \
        "subtests: $(grep -c -- '^ .*--- PASS' "$out" || true) pass, $(grep -c -- '^ .*--- FAIL' "$out" || true) fail" \
        "(each test in its own process)"
    grep -- '--- FAIL' "$out" | sed 's/^ *--- FAIL: /  failed: /; s/ ([0-9.]*s)$//' || true
    grep '^panic:' "$out" | sed 's/^/  /' || true
    echo "  the whole suite in one process: $whole"
}
run cv5
run softhsm2
