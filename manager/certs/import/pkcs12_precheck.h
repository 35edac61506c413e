// What a PKCS#12 file holds and whether the token could take it, read before anything is written: the
// key, its certificate and the further ones, and how the file is protected. The same reader and the
// same bounds on the key derivations as the import.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manager/certs/import/pkcs12_password.h"

namespace cv5::manager {
namespace import {

enum class PrecheckVerdict {
    Importable,
    FileNotFound,
    NotPkcs12,            // no PKCS#12 structure
    UnsupportedAlgorithm, // an algorithm this program cannot use, or a derivation beyond its bound
    WrongPassword,
    Unreadable,          // the password is right (the MAC checks) but the contents do not decrypt or decode
    NoKey,               // the password opened the file, but it holds no private key
    NoCertificate,       // a key without the certificate that belongs to it
    CertificateMismatch, // the key's certificate holds another public key
    KeyNotRsa,           // the token holds RSA keys only
    KeySizeOutside,      // an RSA size outside the token's range
};

// One password-based protection: the MAC, an encrypted part or a shrouded key.
struct Protection {
    std::string algorithm; // as OpenSSL names it ("PBES2 (AES-256-CBC)", "pbeWithSHA1And3-KeyTripleDES-CBC")
    bool key = false;      // a shrouded key rather than an encrypted part of the file
    bool scrypt = false;
    uint64_t iterations = 0;      // PBKDF2, PKCS#12 and MAC; 0 when it could not be read
    uint64_t n = 0, r = 0, p = 0; // scrypt
};

struct RsaSizeRange {
    unsigned long minBits = 0;
    unsigned long maxBits = 0;
};

struct Pkcs12Overview {
    PrecheckVerdict verdict = PrecheckVerdict::NotPkcs12;
    std::optional<Protection> mac;
    std::vector<Protection> encryption; // the parts' and keys' protections, in file order
    std::string keyType;                // "RSA", "EC", ... (empty: no key)
    int keyBits = 0;
    std::string subject;             // of the key's certificate, one line
    std::string notBefore, notAfter; // "2026-01-31 12:00:00 UTC"
    int furtherCertificates = 0;
    std::optional<RsaSizeRange> tokenRange; // as given to the check
};

// Reads the file at path with the typed password. tokenRange: the token's RSA key sizes, when known.
Pkcs12Overview precheckPkcs12(const std::string& path, const Pkcs12Password& password,
                              std::optional<RsaSizeRange> tokenRange);

} // namespace import
} // namespace cv5::manager
