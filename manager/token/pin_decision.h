// What a page tells the user after a failed PIN check, from the result and the PIN tries left.
#pragma once

#include <cstdint>

#include "pkcs11/pkcs11.h"

namespace cv5::manager {
enum class PinKind { User, So };
enum class PinVerdict { Nothing, Blocked, LastChance, Invalid };

// Reads the PIN tries record of the slot through aux entry 2. False when the aux table is missing or the
// call fails.
bool readPinTries(CK_SLOT_ID slot, uint8_t& soTries, uint8_t& userTries);

// CKR_PIN_LOCKED -> Blocked; else by the tries left of that PIN: unreadable -> Nothing, 1 -> LastChance,
// 0 -> Blocked, more -> Invalid. With readTriesFirst the record is read before anything else, so an
// unreadable record gives Nothing even for CKR_PIN_LOCKED.
PinVerdict decideAfterFailedPinCheck(CK_RV rv, CK_SLOT_ID slot, PinKind kind, bool readTriesFirst = false);

} // namespace cv5::manager
