// The PKCS#12 reader: finds the private key, the certificate that belongs to it (by local key id) and
// the further certificates of a file, with OpenSSL's PKCS#12 primitives.
#pragma once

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

// Tries each form of the password in turn (see Pkcs12Password); an empty list means no password.
bool parsePkcs12WithAny(PKCS12* p12, const std::vector<SecureBytes>& passwords, Pkcs12Contents& out);

} // namespace import

} // namespace cv5::manager
