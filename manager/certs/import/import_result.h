// Result codes of the import paths and the error message each one shows.
#pragma once

#include "pkcs11/pkcs11.h"

namespace cv5::manager {
namespace import {

enum ImportResult : int {
    kImportDone = 0,
    kImportWrongPassword = 1,
    kImportNoSpace = 2,
    kImportFileNotFound = 3,
    kImportNotSupported = 4,
    kImportGeneralError = 5,
    kImportTokenRemoved = 6,
    kImportKeySize = 7,
    kImportKeyType = 8,
    // Our own: the import failed and an object it had written could not be removed again.
    kImportObjectLeft = 9,
    kImportSessionInvalid = 179,
    kImportNotLoggedIn = 257,
};

struct ImportMessage {
    int key;
    const char16_t* text;
};

// The error message for a non-zero result; results without an entry of their own share "Unkown error!".
ImportMessage importResultMessage(int result);

inline constexpr ImportMessage kImportEmptyPath{
    2104, u"Please check your certificate path and password whether are valid or not."};
// The PKCS#12 duplicate shows the same key, without the final full stop.
inline constexpr ImportMessage kImportPkcs12Duplicate{
    2104, u"Please check your certificate path and password whether are valid or not"};
inline constexpr ImportMessage kImportCertificateExists{2116, u"Certificate exist."};

// Result of a failed C_CreateObject of a single certificate.
int certificateCreateResult(CK_RV rv);
// Result of a failed C_CreateObject of a PKCS#12 import.
int pkcs12CreateResult(CK_RV rv);

} // namespace import

} // namespace cv5::manager
