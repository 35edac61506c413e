#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/. Run once after a change of
# a file format; the seeds are committed, so the fuzz script needs neither Python nor OpenSSL's tool.
set -euo pipefail
cd "$(dirname "$0")"
rm -rf corpus && mkdir -p corpus
python3 - <<'EOF'
import os, struct

def put(target, name, data):
    os.makedirs(f"corpus/{target}", exist_ok=True)
    with open(f"corpus/{target}/{name}", "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)

# Language file: a byte-order mark, then key=value lines among comments and sections.
put("fuzz_language", "table.lng", b"\xef\xbb\xbf[Strings]\r\n; comment\r\n1000=Token Manager\r\n1001=PIN =\r\n#x\r\n2000=\xc3\xa9t\xc3\xa9\n")
put("fuzz_language", "nul.lng", b"\xef\xbb\xbf1=a\x002=b\n")

# Registry file.
put("fuzz_registry", "hklm.reg",
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"
    "@=\"default\"\n\"http\"=\"https://example.invalid/\"\n\"Version\"=dword:00050000\n"
    "\"Bin\"=hex:00,01,02,\\\n  03,04\n\"Multi\"=hex(7):41,00,00,00,00,00\n"
    "; comment\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"Esc\\\"aped\"=\"a\\\\b\"\n")

# Certificate store properties: a token certificate's entry, and one with odd lines among the known.
put("fuzz_cert_props", "token.props",
    "friendly_name=41006C00690063006500000000\nprov_container=5C005C002E005C00\n"
    "prov_name=43005600350020004300530050\nprov_type=00000001\nprov_flags=00000001\nprov_keyspec=00000001\n")
put("fuzz_cert_props", "odd.props", "junk\r\nfuture=00\nprov_type=zz\nfriendly_name=4100\r\nprov_keyspec=0102030405\n")

# Instance-message frame as sent to the receiver "CV5FuzzMessage".
def fnv32(s):
    h = 2166136261
    for c in s.upper().encode():
        h = ((h ^ c) * 16777619) & 0xffffffff
    return h
mid = 0xC000 + fnv32("CV5FuzzMessage") % 0x4000
put("fuzz_instance_message", "frame", struct.pack("<IIQqiI", 0x4D355643, mid, 1, -2, 1234, 0))
put("fuzz_instance_message", "short", struct.pack("<II", 0x4D355643, mid))

# Token state: the body between magic and checksum (the target adds both).
def u8(v): return struct.pack("<B", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def blob(b): return u32(len(b)) + b
def pin(iters):
    return u8(1) + blob(bytes(range(16))) + blob(bytes(32)) + u32(iters) + u32(5) + u32(6)
def token(serial, slot, objects, ident=None):
    t = blob(serial) + blob(b"Label") + u64(0x40D) + pin(10000) + pin(10000)
    t += u64(65536) + u32(2048) + u32(slot) + u64(3) + (b"" if ident is None else blob(ident)) + u32(len(objects))
    for handle, attrs in objects:
        t += u64(handle) + u32(len(attrs))
        for typ, val in attrs:
            t += u64(typ) + blob(val)
    return t
body = u32(1) + u64(7) + u32(2) + u64(10) + u32(2)
body += token(b"0001", 1, [(3, [(0, u64(1)), (1, b"\x01"), (3, b"cert")])])
body += token(b"0002", 0, [])
body += u32(1) + blob(b"C_Login") + u64(0x30) + u32(1) + u32(0)
put("fuzz_vtoken_state", "two-tokens", body)
put("fuzz_vtoken_state", "empty", u32(1) + u64(1) + u32(2) + u64(1) + u32(0) + u32(0))
# Version 2: each token with its identity.
body = u32(2) + u64(7) + u32(2) + u64(10) + u32(2)
body += token(b"0001", 1, [(3, [(0, u64(1)), (1, b"\x01"), (3, b"cert")])], bytes(range(16)))
body += token(b"0002", 0, [], b"")
body += u32(0)
put("fuzz_vtoken_state", "identity", body)

# Event journal: two records and a torn tail.
rec = lambda seq, slot, code: u64(seq) + u32(slot) + u32(code) + u32(0) + u32(0xC5E7A11F)
put("fuzz_vtoken_journal", "records", rec(1, 1, 1) + rec(2, 1, 2) + b"\x03\x00")
put("fuzz_vtoken_journal", "bad-mark", rec(1, 1, 1)[:-1] + b"\x00")

# Token state as a log: one frame's body (the target adds length and checksum): generation, slots,
# next handle, token heads, faults, then records that store ("P") or remove ("D") objects.
def fnv(b):
    h = 0xcbf29ce484222325
    for c in b:
        h = ((h ^ c) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h
def head(serial, slot, ident):
    return blob(serial) + blob(b"Label") + u64(0x40D) + pin(10000) + pin(10000) + u64(65536) + u32(2048) + u32(slot) + u64(3) + blob(ident)
def record(kind, content):
    r = kind + u32(len(content) + (8 if kind == b"P" else 0)) + content
    return r + (u64(fnv(r)) if kind == b"P" else b"")
def stored(serial, ident, handle, attrs):
    return record(b"P", blob(serial) + blob(ident) + u64(handle) + u32(len(attrs)) + b"".join(u64(t) + blob(v) for t, v in attrs))
ident = bytes(range(16))
log = u64(5) + u32(2) + u64(12) + u32(2) + head(b"0001", 1, ident) + head(b"0002", 0, b"")
log += u32(1) + blob(b"C_Login") + u64(0x30) + u32(1) + u32(0)
log += stored(b"0001", ident, 10, [(0, u64(1)), (3, b"label"), (0x11, bytes(200))])
log += stored(b"0001", ident, 11, [(0, u64(3)), (2, b"\x01")])
put("fuzz_vtoken_log", "two-objects", log)
put("fuzz_vtoken_log", "removed", log + record(b"D", blob(b"0001") + u64(10)))
# The daemon's INI reader: UTF-8 with its mark, UTF-16LE with its mark, and plain ANSI text.
ini = "[settings]\r\nCodePage=1252\r\nLanguage=English\r\n[strings]\r\n10000=USBKey is inserted!\\n\r\n; c\r\n11003=Register - %s\n"
put("fuzz_daemon_ini", "utf8.ini", b"\xef\xbb\xbf" + ini.encode())
put("fuzz_daemon_ini", "utf16.ini", b"\xff\xfe" + ini.encode("utf-16-le"))
put("fuzz_daemon_ini", "ansi.ini", b"[autorun]\nProduct=Corvalin CV5\nOEMID=00510000\nVersion=1.0.12.709\n[x\n")

# The daemon's command line.
put("fuzz_daemon_command_line", "switches", b'"/opt/Corvalin CV5/CV5_voruv" -s\t-r "  " "-t')
put("fuzz_daemon_command_line", "plain", b"CV5_voruv -i -u")
EOF

# Certificate files and PKCS#12 files from a throw-away key (small, so the fuzzer runs fast).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 30 \
  -subj "/CN=Fuzz Seed" 2>/dev/null
mkdir -p corpus/fuzz_cert_file corpus/fuzz_pkcs12
cp "$work/cert.pem" corpus/fuzz_cert_file/cert.pem
openssl x509 -in "$work/cert.pem" -outform DER -out corpus/fuzz_cert_file/cert.der
{ echo "Subject: Fuzz Seed"; sed '/-----/d' "$work/cert.pem"; } > corpus/fuzz_cert_file/bare-base64.txt
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout pass:1 -noiter -nomaciter \
  -out corpus/fuzz_pkcs12/pass1.p12
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout pass: -noiter -nomaciter \
  -certpbe NONE -keypbe NONE -out corpus/fuzz_pkcs12/plain.p12

# The daemon's settings file: enciphered with the built-in key (two-key triple DES, ECB, padded to 8 bytes).
mkdir -p corpus/fuzz_daemon_settings
printf '[Others]\r\nshow_voruv_logo=1\r\nshow_msg=1\r\ncert_update_note=30\r\n[Web]\r\nurl_to_visit=-\r\n' |
  openssl enc -des-ede -nosalt -K "$(printf 'Brackwold@1998+Q' | od -An -tx1 | tr -d ' \n')" \
    -out corpus/fuzz_daemon_settings/settings.ini

# The daemon's certificate rules on a token's DER value: a self-signed certificate and a CA certificate
# with basic constraints and key usage.
mkdir -p corpus/fuzz_daemon_cert_rules
cp corpus/fuzz_cert_file/cert.der corpus/fuzz_daemon_cert_rules/self-signed.der
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/ca.key" -days 30 -subj "/CN=Fuzz CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=keyCertSign,cRLSign" \
  -outform DER -out corpus/fuzz_daemon_cert_rules/ca.der 2>/dev/null

# The daemon's registry values and its language pack.
mkdir -p corpus/fuzz_daemon_registry corpus/fuzz_daemon_language
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"Path"="/opt/Quillant/Corvalin_CV5"\n"Version"="1.0.12.709"\n"http"="https://example.invalid/token"\n"LanguageId"="1031"\n"SettingsFileKey"=hex:42,72,61,63,6b,77,6f,6c,64,40,31,39,39,38,2b,51\n' \
  > corpus/fuzz_daemon_registry/product.reg
printf '\xef\xbb\xbf[settings]\r\nCodePage=1252\r\nLanguage=Deutsch\r\nFontFace=Tahoma\r\nFontHeight=8\r\n[strings]\r\n10000=USB-Schl\xc3\xbcssel eingesteckt!\r\n10005=%%s wird gespeichert\\n\r\n11003=Zertifikatsregister - %%s\r\n' \
  > corpus/fuzz_daemon_language/german.lng
