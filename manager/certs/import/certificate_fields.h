// What the token objects record of a certificate: DER encodings of its parts and its display name.
#pragma once

#include "manager/certs/import/object_templates.h"
#include "manager/certs/import/openssl_ptr.h"

namespace cv5::manager {
namespace import {

// The DER parts of the certificate and its label (the subject's simple display name, UTF-8). False when a
// part cannot be encoded or the certificate does not make a certificate context.
bool certificateFields(const X509* cert, CertificateFields& out);

} // namespace import

} // namespace cv5::manager
