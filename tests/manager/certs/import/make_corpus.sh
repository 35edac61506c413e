#!/bin/sh
# Writes the import test corpus into the folder given as $1: certificate files and PKCS#12 files made
# by openssl, keytool (Java) and certtool (GnuTLS). Every file is made fresh; nothing secret leaves $1.
set -eu

out=$1
mkdir -p "$out"
cd "$out"

ossl() { openssl "$@" 2>/dev/null; }

# Keys and certificates.
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key
ossl req -x509 -key rsa.key -subj "/CN=Import Test One/O=Corvalin Tests" -days 365 -out rsa.pem
ossl x509 -in rsa.pem -outform DER -out rsa.der

ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key
ossl req -x509 -key ca.key -subj "/CN=Import Test CA" -days 365 -out ca.pem
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf.key
ossl req -new -key leaf.key -subj "/CN=Import Test Leaf" -out leaf.csr
ossl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 -out leaf.pem

ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out big.key
ossl req -x509 -key big.key -subj "/CN=Import Test 4096" -days 365 -out big.pem

ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key
ossl req -x509 -key ec.key -subj "/CN=Import Test EC" -days 365 -out ec.pem

ossl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.param
ossl genpkey -paramfile dsa.param -out dsa.key
ossl req -x509 -key dsa.key -subj "/CN=Import Test DSA" -days 365 -out dsa.pem

# An RSA key whose private exponent is wrong while n, e, p, q and the CRT parts are right.
ossl rsa -in rsa.key -text -noout >rsafields.tmp
field() { # hex of one field of `openssl rsa -text` output
    awk -v f="$1:" '$1==f{on=1;next} on&&/^[a-zA-Z]/{on=0} on{gsub(/[ :]/,"");printf "%s",$0}' rsafields.tmp
}
d=$(field privateExponent)
# Flip the lowest bit of d.
last=$(printf '%s' "$d" | tail -c 1)
flipped=$(printf '%x' $(( 0x$last ^ 1 )))
badd="$(printf '%s' "$d" | sed 's/.$//')$flipped"
cat >badd.cnf <<CNF
asn1=SEQUENCE:rsakey
[rsakey]
version=INTEGER:0
n=INTEGER:0x$(field modulus)
e=INTEGER:0x10001
d=INTEGER:0x$badd
p=INTEGER:0x$(field prime1)
q=INTEGER:0x$(field prime2)
exp1=INTEGER:0x$(field exponent1)
exp2=INTEGER:0x$(field exponent2)
coeff=INTEGER:0x$(field coefficient)
CNF
ossl asn1parse -genconf badd.cnf -noout -out badd.der
ossl rsa -inform DER -in badd.der -traditional -out badd.key

# PKCS#12 by openssl.
p12() { name=$1; shift; ossl pkcs12 -export -name "Import Test" "$@" -out "$name"; }
p12 ossl_default.p12 -inkey rsa.key -in rsa.pem -passout pass:secret
p12 ossl_legacy.p12 -legacy -inkey rsa.key -in rsa.pem -passout pass:secret
p12 ossl_nomac.p12 -nomac -inkey rsa.key -in rsa.pem -passout pass:secret
p12 ossl_legacy_nomac.p12 -legacy -nomac -inkey rsa.key -in rsa.pem -passout pass:secret
p12 ossl_empty.p12 -inkey rsa.key -in rsa.pem -passout pass:
p12 ossl_plain.p12 -keypbe NONE -certpbe NONE -inkey rsa.key -in rsa.pem -passout pass:secret
p12 ossl_plain_nomac.p12 -keypbe NONE -certpbe NONE -nomac -inkey rsa.key -in rsa.pem -passout pass:
p12 ossl_3des.p12 -keypbe DES-EDE3-CBC -certpbe DES-EDE3-CBC -macalg sha1 -inkey rsa.key -in rsa.pem -passout pass:secret
p12 ossl_pbes2_des.p12 -legacy -keypbe DES-CBC -certpbe DES-CBC -inkey rsa.key -in rsa.pem -passout pass:secret
p12 ossl_rc4.p12 -legacy -keypbe PBE-SHA1-RC4-128 -certpbe PBE-SHA1-RC4-128 -inkey rsa.key -in rsa.pem -passout pass:secret
p12 ossl_ca.p12 -inkey leaf.key -in leaf.pem -certfile ca.pem -passout pass:secret
p12 ossl_utf8pw.p12 -inkey rsa.key -in rsa.pem -passout "pass:пароль"
p12 ossl_latin1pw.p12 -inkey rsa.key -in rsa.pem -passout "pass:pässwörd"
p12 ossl_ec.p12 -inkey ec.key -in ec.pem -passout pass:secret
p12 ossl_dsa.p12 -inkey dsa.key -in dsa.pem -passout pass:secret
p12 ossl_4096.p12 -inkey big.key -in big.pem -passout pass:secret
p12 ossl_badd.p12 -inkey badd.key -in rsa.pem -passout pass:secret
p12 ossl_nokey.p12 -nokeys -in rsa.pem -passout pass:secret

# PKCS#12 by certtool (GnuTLS).
gt() { name=$1; shift; certtool --load-privkey rsa.key --load-certificate rsa.pem --to-p12 --outder \
    --p12-name "Import Test" "$@" --outfile "$name" >/dev/null 2>&1; }
gt certtool_default.p12 --password secret
gt certtool_3des.p12 --password secret --pkcs-cipher 3des-pkcs12
gt certtool_rc2.p12 --password secret --pkcs-cipher rc2-40
gt certtool_null.p12 --null-password
gt certtool_empty.p12 --empty-password

# PKCS#12 by keytool (Java): its own key pair; the default and the legacy algorithms.
kt() { name=$1; shift; keytool "$@" -genkeypair -storetype PKCS12 -keystore "$name" -storepass secret123 \
    -alias importtest -keyalg RSA -keysize 2048 -dname "CN=Import Test Keytool" -validity 365 \
    >/dev/null 2>&1; }
kt keytool_default.p12
kt keytool_legacy.p12 -J-Dkeystore.pkcs12.legacy

# Not PKCS#12 at all.
printf 'this is not a PKCS#12 file\n' >garbage.p12

# Single certificates.
cp rsa.der rsa_der.cer
cp rsa.der RSA_UPPER.CER
cp rsa.pem rsa_pem.crt
cp rsa.pem rsa_pem.der
cp rsa.pem rsa.txt
cp rsa.pem rsa.p7b
{ printf 'Subject: Import Test One\r\nIssued for the tests.\r\n\r\n'; cat rsa.pem; printf '\nTrailing notes.\n'; } >rsa_surrounded.crt
{ printf 'BEGINNING of the request\n'; cat rsa.pem; printf 'THE END\n'; } >rsa_words.crt
grep -v -- ----- rsa.pem >rsa_bare.cer
printf 'no certificate here\n' >not_a_cert.cer
printf '0\202' >tiny.der

# A certificate shorter than 256 bytes: its DER starts 0x30 0x81.
ossl genpkey -algorithm ED25519 -out small.key
ossl req -new -key small.key -subj /CN=a -out small.csr
ossl x509 -req -in small.csr -signkey small.key -days 1 -outform DER -out short.der

# DER files of exactly 5000 and 5001 bytes: a padding extension grown to the size.
sized() { # target size, output
    pad=$(( $1 - 1000 ))
    for _ in 1 2 3 4; do
        printf '1.2.3.4.5=ASN1:UTF8String:%s\n' "$(head -c "$pad" /dev/zero | tr '\0' x)" >pad.ext
        ossl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 365 -extfile pad.ext \
            -outform DER -out "$2"
        size=$(wc -c <"$2")
        [ "$size" -eq "$1" ] && return 0
        pad=$(( pad + $1 - size ))
    done
    echo "cannot size $2" >&2
    return 1
}
sized 5000 der5000.der
sized 5001 der5001.der

rm -f pad.ext ./*.csr ./*.srl rsafields.tmp badd.cnf badd.der dsa.param
touch complete
