// The PKCS#12 reader: finds the private key, the certificate that belongs to it (by local key id) and
// the further certificates of a file, with OpenSSL's PKCS#12 primitives.
#pragma once

#include <string>
#include <vector>

#include "manager/certs/import/openssl_ptr.h"
#include "platform/secure_bytes.h"

namespace cv5::manager {
struct Pkcs12Contents {
    cv5::manager::import::EvpPkeyPtr key;
    cv5::manager::import::X509Ptr cert;
    std::vector<cv5::manager::import::X509Ptr> others;
};

// Reads p12 with one password (bytes as OpenSSL takes them). An empty password (passLen 0) opens files
// made with no password and files made with the empty one. Files with a MAC must verify; files without
// one are accepted when their encrypted parts decrypt. On failure out is left empty.
bool ParsePkcs12(PKCS12* p12, const char* pass, int passLen, Pkcs12Contents& out);

namespace import {

using platform::SecureBytes;

enum class Pkcs12FileState { Read, NotFound, NotPkcs12 };
// Reads the PKCS#12 structure of a regular file (a folder counts as not found).
Pkcs12FileState readPkcs12File(const std::string& path, Pkcs12Ptr& out);

// False when a key derivation that can be read without the password (the MAC's, the encrypted parts',
// the shrouded keys' in plain parts) would cost more than the reader allows.
bool pkcs12DerivationAllowed(const PKCS12* p12);
// The same bound for one encryption algorithm (PKCS#12 PBE, or PBES2 with PBKDF2 or scrypt).
bool pbeDerivationAllowed(const X509_ALGOR* alg);

// Tries each form of the password in turn (see Pkcs12Password); an empty list means no password.
bool parsePkcs12WithAny(PKCS12* p12, const std::vector<SecureBytes>& passwords, Pkcs12Contents& out);

} // namespace import

} // namespace cv5::manager
