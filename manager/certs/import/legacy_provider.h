// OpenSSL 3 keeps RC2, RC4 and single DES in its "legacy" provider; files made by older tools (and by
// `openssl pkcs12 -legacy`) need it. It is loaded once, when a file first asks for such an algorithm.
#pragma once

#include <openssl/x509.h>

namespace cv5::manager {
namespace import {

// True when the cipher behind this encryption algorithm (PKCS#12 PBE or PBES2) cannot be fetched
// from the providers loaded so far.
bool algorithmNeedsLegacy(const X509_ALGOR* alg);

// Loads "legacy" and "default" into the default library context; true when the legacy provider is
// available afterwards. Safe to call from any thread, any number of times.
bool loadLegacyProvider();

// Loads the legacy provider when alg needs it.
void prepareAlgorithm(const X509_ALGOR* alg);

} // namespace import

} // namespace cv5::manager
