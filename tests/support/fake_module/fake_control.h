// What the tests set and read in the fake token modules.
#pragma once

#include "pkcs11/pkcs11.h"

struct FakeControl {
    unsigned long initializeCalls;
    unsigned long finalizeCalls;

    // Slots: the list reported by C_GetSlotList; a token is present where tokenPresent is set.
    unsigned long slotCount;
    CK_SLOT_ID slotIds[4];
    int tokenPresent[4];
    // The second C_GetSlotList reports one slot more than the first.
    int unstableSlotCount;

    // Aux entry 2: its result and the record it fills in.
    CK_RV triesResult;
    unsigned char triesRecord[8];
    unsigned long triesCalls;

    // Result of C_InitToken, C_InitPIN, C_SetPIN and C_Login, and what they were given.
    CK_RV pinResult;
    unsigned long pinCalls;
    int pinWasNull;
    unsigned long pinLen;
    unsigned char pin[64];
    int newPinWasNull;
    unsigned long newPinLen;
    unsigned char newPin[64];
    CK_USER_TYPE userType;
    unsigned char label[32];

    // Token objects 1..objectCount for searches and attribute reads. CKA_CLASS is answered in classBytes
    // bytes (0: a full CK_ULONG); CKA_LABEL, CKA_ID and CKA_VENDOR_CONTAINER_NAME are short texts.
    unsigned long objectCount;
    CK_OBJECT_CLASS objectClass[4];
    unsigned long classBytes;
    // Result of C_FindObjects; how often a search began and ended.
    CK_RV findResult;
    unsigned long findInitCalls;
    unsigned long findFinalCalls;

    // C_WaitForSlotEvent reports the slots of events[0..eventCount) in order, then CKR_NO_EVENT;
    // eventsTaken counts what was reported.
    unsigned long eventCount;
    CK_SLOT_ID events[32];
    unsigned long eventsTaken;
};

typedef FakeControl* (*FakeControlFn)(void);
