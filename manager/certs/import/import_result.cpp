#include "manager/certs/import/import_result.h"

namespace cv5::manager {
namespace import {

ImportMessage importResultMessage(int result) {
    switch (result) {
    case kImportWrongPassword:
        return {2106, u"Wrong password!"};
    case kImportNoSpace:
        return {2109, u"Not enough space!"};
    case kImportFileNotFound:
        return {2108, u"File not found!"};
    case kImportNotSupported:
        return {2109, u"Not supported certificate!"};
    case kImportTokenRemoved:
        return {2110, u"Token is removed!"};
    case kImportKeySize:
        return {2111, u"Not supported 2048-bit RSA key pair!"};
    case kImportKeyType:
        return {2112, u"Not supported certificate!"};
    case kImportObjectLeft:
        return {2117, u"The import failed, and an object it had written could not be removed from the token. "
                      u"Delete it on the certificate page."};
    case kImportSessionInvalid:
        return {2113, u"Invalid session handle due to other operation."};
    case kImportNotLoggedIn:
        return {2114, u"User not Login."};
    default:
        return {2115, u"Unkown error!"};
    }
}

namespace {
// A removed token is reported as such rather than under an unrelated text.
bool tokenGone(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT;
}
} // namespace

int certificateCreateResult(CK_RV rv) {
    if (rv == CKR_OK)
        return kImportDone;
    if (rv == CKR_DEVICE_MEMORY)
        return kImportNoSpace;
    if (tokenGone(rv))
        return kImportTokenRemoved;
    // Module codes 1..9 would read as one of our own results (CKR_CANCEL as "Wrong password!",
    // CKR_ARGUMENTS_BAD as a key size problem...); show them as an unknown error instead.
    if (rv <= kImportObjectLeft)
        return kImportGeneralError;
    if (rv > 0x7FFFFFFFUL)
        return kImportGeneralError;
    return static_cast<int>(rv);
}

int pkcs12CreateResult(CK_RV rv) {
    switch (rv) {
    case CKR_KEY_SIZE_RANGE:
    case CKR_MECHANISM_PARAM_INVALID:
        return kImportKeySize;
    case CKR_KEY_TYPE_INCONSISTENT:
        return kImportKeyType;
    case CKR_PIN_INCORRECT:
        return kImportWrongPassword;
    case CKR_SESSION_HANDLE_INVALID:
        return kImportSessionInvalid;
    case CKR_USER_NOT_LOGGED_IN:
        return kImportNotLoggedIn;
    default:
        return tokenGone(rv) ? kImportTokenRemoved : kImportNoSpace;
    }
}

} // namespace import

} // namespace cv5::manager
