// A certificate issued for a key pair already on the token joins that key's container: it is written
// with the key's CKA_ID and container name, so the pair and the certificate form one container.
#pragma once

#include <string>
#include <vector>

#include "manager/certs/import/import_state.h"
#include "pkcs11/pkcs11.h"

namespace cv5::cli {

struct BesideKeyImport {
    bool keyFound = false; // false: no public key on the token matches; nothing was written
    int result = 0;        // an import result, as the single-certificate import gives it
    std::string containerName;
};

// Reads the file as the single-certificate import reads it. When a public key object in the session has
// the certificate's RSA modulus and exponent, writes the certificate object beside it (duplicates are
// refused as the import refuses them).
BesideKeyImport importBesideKey(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                const std::string& path, const manager::TokenCertificateList& tokenCerts);

// Big-endian bytes without leading zeros, as the token and OpenSSL may pad differently.
std::vector<uint8_t> stripLeadingZeros(std::vector<uint8_t> bytes);

} // namespace cv5::cli
