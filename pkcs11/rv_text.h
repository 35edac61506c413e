// Readable names of PKCS#11 result codes, for error texts and test output.
#pragma once

#include <string>

#include "pkcs11/pkcs11.h"

namespace cv5::pkcs11 {

// "CKR_PIN_INCORRECT"; unknown codes as hexadecimal, vendor codes relative to CKR_VENDOR_DEFINED.
std::string rvText(CK_RV rv);

} // namespace cv5::pkcs11
