// Import of a PKCS#12 file as one key container: RSA private key, public key and certificate.
#pragma once

#include <string>

#include "manager/certs/import/import_state.h"
#include "manager/certs/import/pkcs12_password.h"
#include "pkcs11/pkcs11.h"

namespace cv5::manager {
// Returns an import result. All three objects are written or none: a failure after the first
// C_CreateObject destroys what this import created. A certificate already on the token writes nothing,
// sets g_importDuplicate and gives 2. usage: 0 both, 1 exchange only, 2 signature only.
int ImportPkcs12File(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const std::string& path,
                     const Pkcs12Password& password, const TokenCertificateList& tokenCerts,
                     const std::string& containerName, int usage);

} // namespace cv5::manager
