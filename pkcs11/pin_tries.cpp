#include "pkcs11/pin_tries.h"

#include <cstring>

namespace cv5::pkcs11 {

bool readPinTries(const CV5_AUX_FUNCTION_LIST* aux, CK_SLOT_ID slot, PinTries& tries) {
    if (!aux || !aux->getPinTries || slot > UINT32_MAX)
        return false;
    // Zeroed and larger than the 4 bytes the entry writes.
    CK_BYTE record[8];
    std::memset(record, 0, sizeof record);
    if (aux->getPinTries(static_cast<uint32_t>(slot), record) != CKR_OK)
        return false;
    tries.so = record[CV5_TRIES_SO_BYTE];
    tries.user = record[CV5_TRIES_USER_BYTE];
    return true;
}

} // namespace cv5::pkcs11
