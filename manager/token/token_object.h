// One entry of a token's object catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace cv5::manager {
// Objects with equal id form a key container; the container also carries a name in every member.
struct CTokenObject {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_OBJECT_CLASS objectClass = 0;    // CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY or CKO_PRIVATE_KEY
    std::vector<uint8_t> id;            // CKA_ID; empty for data objects
    std::vector<uint8_t> containerName; // CKA_VENDOR_CONTAINER_NAME as stored (with its NUL); empty for data
    std::string label;                  // CKA_LABEL up to its first NUL
};

} // namespace cv5::manager
