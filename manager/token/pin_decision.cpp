/*
 * Maps a failed PIN check to the verdict a page shows, reading the slot's remaining SO and user
 * tries through the aux table published in g_auxTable.
 */
#include "manager/token/pin_decision.h"

#include "manager/token/token_module.h"
#include "pkcs11/pin_tries.h"

namespace cv5::manager {
bool readPinTries(CK_SLOT_ID slot, uint8_t& soTries, uint8_t& userTries) {
    cv5::pkcs11::PinTries tries;
    // On failure soTries and userTries keep whatever the caller put in them.
    if (!cv5::pkcs11::readPinTries(g_auxTable.load(), slot, tries))
        return false;
    soTries = tries.so;
    userTries = tries.user;
    return true;
}

PinVerdict decideAfterFailedPinCheck(CK_RV rv, CK_SLOT_ID slot, PinKind kind, bool readTriesFirst) {
    // Every failure but a locked PIN is judged by the tries left, not by the result code.
    if (!readTriesFirst && rv == CKR_PIN_LOCKED)
        return PinVerdict::Blocked;
    uint8_t soTries = 0;
    uint8_t userTries = 0;
    if (!readPinTries(slot, soTries, userTries))
        return PinVerdict::Nothing;
    if (rv == CKR_PIN_LOCKED)
        return PinVerdict::Blocked;
    // For example, a failed user login with userTries 1 gives LastChance, and with 3 gives
    // Invalid.
    const uint8_t left = kind == PinKind::User ? userTries : soTries;
    if (left == 1)
        return PinVerdict::LastChance;
    if (left == 0)
        return PinVerdict::Blocked;
    return PinVerdict::Invalid;
}

} // namespace cv5::manager
