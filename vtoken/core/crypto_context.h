// The OpenSSL library context of all the token's own crypto. It loads its own default provider and
// reads no configuration, so what a host process configures (openssl.cnf, engines made the default,
// other providers) never reaches the token's keys, hashes and random numbers.
#pragma once

#include <openssl/types.h>

namespace cv5::vtoken {

// Made on first use and kept until the process ends.
OSSL_LIB_CTX* cryptoContext();

// The RSA key type by its OID: fetched by the name "RSA", an engine the host made the default for
// RSA takes the context over, and such a context cannot build a key from its numbers.
inline constexpr const char* kRsaKeyType = "1.2.840.113549.1.1.1";
// The EC key type by its OID (id-ecPublicKey), for the same reason.
inline constexpr const char* kEcKeyType = "1.2.840.10045.2.1";

} // namespace cv5::vtoken
