// Import of a single certificate file (DER, PEM or bare Base64) as one certificate object.
#pragma once

#include <cstddef>
#include <string>

#include "manager/certs/import/import_state.h"
#include "pkcs11/pkcs11.h"

namespace cv5::manager {
inline constexpr std::size_t kCertificateFileLimit = 5000;

// Returns an import result. A certificate already on the token (same DER as an entry of tokenCerts) is
// not written: g_importDuplicate is set and the result is 0. The path is the file name as the system
// takes it (bytes).
int ImportCertificateFile(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, std::size_t sizeLimit,
                          const std::string& path, const TokenCertificateList& tokenCerts,
                          const std::string& containerName);

} // namespace cv5::manager
