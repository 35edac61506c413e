// The parts of an RSA private key as the token takes them, with the repair of a wrong private exponent.
#pragma once

#include "manager/certs/import/openssl_ptr.h"
#include "platform/secure_bytes.h"

namespace cv5::manager {
namespace import {

using platform::SecureBytes;

// Unsigned big-endian bytes of minimal length.
struct RsaComponents {
    SecureBytes n, e, d, p, q, dmp1, dmq1, iqmp;
};

enum class RsaKeyState {
    Consistent, // the key checked as it is
    Repaired,   // d was recomputed as e^-1 mod (p-1)(q-1)
    Unusable,   // no private exponent or primes, or the repaired key still does not check
};

// Reads n, e, d, p, q of an RSA key, checks them (p and q prime, n = pq, de = 1 mod p-1 and mod q-1),
// recomputes d once when the check fails, and derives the CRT parts from the d that is kept.
RsaKeyState extractRsaComponents(const EVP_PKEY* key, RsaComponents& out);

// True when the two keys have the same public part (the certificate belongs to the private key).
bool samePublicKey(const EVP_PKEY* a, const EVP_PKEY* b);

// Minimal big-endian bytes of a public key's modulus and exponent; false for a non-RSA key.
bool rsaPublicParts(const EVP_PKEY* key, SecureBytes& n, SecureBytes& e);

} // namespace import

} // namespace cv5::manager
