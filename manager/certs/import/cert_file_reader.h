// Reading a single certificate file (DER, PEM or bare Base64) into an X509.
#pragma once

#include <cstddef>
#include <string>

#include "manager/certs/import/openssl_ptr.h"

namespace cv5::manager {
namespace import {

// Returns an import result: 0 with the certificate in out; 3 when the file cannot be opened or read;
// 2 when it is larger than sizeLimit (DER) or its normalised text is; 4 when it holds no certificate.
int readCertificateFile(const std::string& path, std::size_t sizeLimit, X509Ptr& out);

} // namespace import

} // namespace cv5::manager
