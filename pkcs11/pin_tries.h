// The PIN tries record of a slot, read through the aux table's entry 2.
#pragma once

#include <cstdint>

#include "pkcs11/vendor.h"

namespace cv5::pkcs11 {

struct PinTries {
    uint8_t so = 0;
    uint8_t user = 0;
};

// False when the table or its entry is missing, the slot id does not fit the entry, or the call fails.
bool readPinTries(const CV5_AUX_FUNCTION_LIST* aux, CK_SLOT_ID slot, PinTries& tries);

} // namespace cv5::pkcs11
