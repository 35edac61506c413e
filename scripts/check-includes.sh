#!/usr/bin/env bash
# Keeps the layer graph true: each folder may include only from the folders listed for it (the
# longest matching prefix of a file's path decides). Run by CI; prints every offending line.
#
#   pkcs11, platform  <-  ui  <-  manager, daemon        vtoken and bridge use pkcs11 and platform only;
#   the manager and the daemon never include each other; integration uses platform only (the daemon uses it).
#   cli (the program cv5) uses the manager's widget-free parts only.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder prefix | allowed include prefixes
rules='
pkcs11/|pkcs11/ platform/
platform/|platform/
ui/|ui/ platform/ pkcs11/
vtoken/|vtoken/ pkcs11/ platform/
bridge/|bridge/ pkcs11/ platform/
desktop/|desktop/ manager/res/ daemon/res/
integration/|integration/ platform/
manager/token/|manager/token/ pkcs11/ platform/ ui/message_text.h
manager/res/|manager/res/
manager/shell/|manager/shell/ manager/token/ manager/res/ ui/ pkcs11/ platform/
manager/pages/|manager/pages/ manager/shell/ manager/token/ manager/res/ ui/ pkcs11/ platform/
manager/certs/|manager/certs/ manager/shell/ manager/token/ manager/res/ ui/ pkcs11/ platform/
manager/|manager/ ui/ pkcs11/ platform/
daemon/|daemon/ ui/ pkcs11/ platform/ integration/
cli/|cli/ manager/token/ manager/certs/import/ manager/certs/export_file.h manager/certs/cert_texts.h manager/shell/language.h ui/message_text.h pkcs11/ platform/
tests/vtoken/|vtoken/ pkcs11/ platform/
tests/bridge/|bridge/ manager/ ui/ pkcs11/ platform/ vtoken/
tests/platform/|platform/
tests/pkcs11/|pkcs11/ platform/
tests/ui/|ui/ pkcs11/ platform/
tests/manager/|manager/ ui/ pkcs11/ platform/ vtoken/
tests/daemon/|daemon/ ui/ pkcs11/ platform/ vtoken/
tests/integration/|integration/ platform/ vtoken/
tests/cli/|cli/ manager/ ui/ pkcs11/ platform/ vtoken/
tests/cli/daemon/|daemon/ ui/ pkcs11/ platform/ vtoken/
tests/e2e/|manager/certs/import/ pkcs11/ platform/ vtoken/
tests/|pkcs11/ platform/ vtoken/
bench/vtoken/|vtoken/ pkcs11/ platform/ manager/certs/import/
bench/bridge/|daemon/ manager/certs/import/ ui/ pkcs11/ platform/ vtoken/
bench/daemon/|daemon/ ui/ pkcs11/ platform/ vtoken/
bench/|manager/ ui/ pkcs11/ platform/ vtoken/
'

allowed_for() {
    local file=$1 best="" best_allowed="" prefix allowed
    while IFS='|' read -r prefix allowed; do
        [ -n "$prefix" ] || continue
        if [[ $file == "$prefix"* && ${#prefix} -gt ${#best} ]]; then
            best=$prefix
            best_allowed=$allowed
        fi
    done <<<"$rules"
    [ -n "$best" ] || return 1
    echo "$best_allowed"
}

failures=0
while IFS= read -r file; do
    allowed=$(allowed_for "$file") || continue
    while IFS=: read -r line target; do
        # Only paths from the root of the tree ("folder/..."); local includes carry no folder.
        [[ $target == */* ]] || continue
        top=${target%%/*}
        [ -d "$top" ] || continue
        ok=0
        for a in $allowed; do
            if [[ $target == "$a"* ]]; then
                ok=1
                break
            fi
        done
        if [ $ok -eq 0 ]; then
            echo "$file:$line: includes \"$target\" (allowed: $allowed)"
            failures=$((failures + 1))
        fi
    done < <(grep -n -oE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$file" |
             sed -E 's/^([0-9]+):.*"([^"]+)"/\1:\2/')
done < <(git ls-files -co --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cpp')

if [ $failures -ne 0 ]; then
    echo "check-includes: $failures include(s) cross a layer boundary" >&2
    exit 1
fi
echo "check-includes: every include follows the layer graph"
