#include "manager/token/pin_decision.h"

#include <cstdint>
#include <cstring>

#include "manager/token/token_module.h"
#include "manager/token/token_state.h"

bool readPinTries(CK_SLOT_ID slot, uint8_t& soTries, uint8_t& userTries) {
    CV5_AUX_FUNCTION_LIST* aux = g_auxTable.load();
    if (!aux || !aux->getPinTries || slot > UINT32_MAX)
        return false;
    CK_BYTE record[8];
    std::memset(record, 0, sizeof record);
    if (aux->getPinTries(static_cast<uint32_t>(slot), record) != CKR_OK)
        return false;
    soTries = record[CV5_TRIES_SO_BYTE];
    userTries = record[CV5_TRIES_USER_BYTE];
    return true;
}

PinVerdict decideAfterFailedPinCheck(CK_RV rv, CK_SLOT_ID slot, PinKind kind, bool readTriesFirst,
                                     bool setLastChanceMark) {
    // Every failure but a locked PIN is judged by the tries left, not by the result code.
    if (!readTriesFirst && rv == CKR_PIN_LOCKED)
        return PinVerdict::Blocked;
    uint8_t soTries = 0;
    uint8_t userTries = 0;
    if (!readPinTries(slot, soTries, userTries))
        return PinVerdict::Nothing;
    if (rv == CKR_PIN_LOCKED)
        return PinVerdict::Blocked;
    const uint8_t left = kind == PinKind::User ? userTries : soTries;
    if (left == 1) {
        if (setLastChanceMark)
            g_lastChanceMark = kind == PinKind::User ? 1 : 3;
        return PinVerdict::LastChance;
    }
    if (left == 0)
        return PinVerdict::Blocked;
    return PinVerdict::Invalid;
}
