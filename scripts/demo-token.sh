#!/usr/bin/env bash
# Prepares the demo's virtual token: a token in slot 1 whose user PIN is
# still the initial one, holding a key pair with its certificate, a CA
# certificate and an expired certificate. Usage: scripts/demo-token.sh <bin dir>
# The demo PINs are settings: CV5_DEMO_USER_PIN and CV5_DEMO_SO_PIN.
set -euo pipefail
bin="$1"
: "${CV5_VTOKEN_DIR:?CV5_VTOKEN_DIR must name the demo token folder}"
export CV5TOKEN_USER_PIN="${CV5_DEMO_USER_PIN:-12345678}"
export CV5TOKEN_SO_PIN="${CV5_DEMO_SO_PIN:-87654321}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/O=Quillant Demo/CN=Quillant Demo Root CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout user.key -out user.csr \
  -subj "/O=Quillant Demo/OU=Sales/CN=Anna Müller/emailAddress=anna.mueller@example.com" -utf8 2>/dev/null
printf 'keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth,emailProtection\n' > user.ext
openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 730 -extfile user.ext \
  -out user.pem 2>/dev/null
CV5TOKEN_P12_PASSWORD=demo openssl pkcs12 -export -inkey user.key -in user.pem -certfile ca.pem \
  -name "Anna Müller" -passout env:CV5TOKEN_P12_PASSWORD -out user.p12
# An expired certificate: valid until yesterday.
openssl req -newkey rsa:2048 -nodes -keyout old.key -out old.csr -subj "/CN=Expired Demo Certificate" 2>/dev/null
openssl x509 -req -in old.csr -signkey old.key -days -1 -out old.pem 2>/dev/null

"$bin/cv5token" init-dir --slots 2 >/dev/null
"$bin/cv5token" create --serial CV5DEMO000000001 --label "Corvalin Demo" --slot 1 --user-pin-initial >/dev/null
CV5TOKEN_P12_PASSWORD=demo "$bin/cv5token" import --serial CV5DEMO000000001 --file user.p12 >/dev/null
"$bin/cv5token" import --serial CV5DEMO000000001 --file ca.pem >/dev/null
"$bin/cv5token" import --serial CV5DEMO000000001 --file old.pem >/dev/null
echo "Demo token CV5DEMO000000001 is in slot 1 (user PIN still initial)."
