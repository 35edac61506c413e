// Vendor extensions of the token module: attribute types, the aux table
// reached through E_GetAuxFunctionList, and the token event codes it delivers.
#pragma once

#include <stdint.h>

#include "pkcs11/pkcs11.h"

#ifdef __cplusplus
extern "C" {
#endif

// Key container name, NUL-terminated 8-bit text (the NUL is part of the value).
#define CKA_VENDOR_CONTAINER_NAME (CKA_VENDOR_DEFINED + 0x455053UL)
// Friendly name of a certificate as the certificate register shows it.
#define CKA_VENDOR_FRIENDLY_NAME (CKA_VENDOR_DEFINED + 0x455055UL)

// Entry 0: reserved, never called by the programs.
typedef CK_RV (*CV5_AUX_Reserved)(void);
// Entry 1: set the token label. mode is 1, reserved/reservedLen are null/0,
// label is NUL-terminated 8-bit text (UTF-8 on the token).
typedef CK_RV (*CV5_AUX_SetTokenLabel)(uint32_t slotId, CK_ULONG mode, CK_VOID_PTR reserved,
                                       CK_ULONG reservedLen, const char* label);
// Entry 2: PIN tries. record is zeroed by the caller (at least 4 bytes):
// byte 1 = SO PIN tries left, byte 3 = user PIN tries left.
typedef CK_RV (*CV5_AUX_GetPinTries)(uint32_t slotId, CK_BYTE* record);
// Entry 3: block until the module has a token event. flags is 0, reserved null.
// Returns CKR_CRYPTOKI_NOT_INITIALIZED once C_Finalize has been called.
typedef CK_RV (*CV5_AUX_WaitForTokenEvent)(CK_FLAGS flags, CK_SLOT_ID* slotId, uint32_t* eventCode,
                                           uint32_t* eventParam, CK_VOID_PTR reserved);

typedef struct CV5_AUX_FUNCTION_LIST {
    CK_VERSION version;
    CV5_AUX_Reserved reserved0;
    CV5_AUX_SetTokenLabel setTokenLabel;
    CV5_AUX_GetPinTries getPinTries;
    CV5_AUX_WaitForTokenEvent waitForTokenEvent;
} CV5_AUX_FUNCTION_LIST;
typedef CV5_AUX_FUNCTION_LIST* CV5_AUX_FUNCTION_LIST_PTR;

typedef CK_RV (*CV5_E_GetAuxFunctionList)(CV5_AUX_FUNCTION_LIST_PTR* ppAuxList);

// Offsets into the PIN tries record.
#define CV5_TRIES_SO_BYTE 1
#define CV5_TRIES_USER_BYTE 3

// Token event codes delivered by aux entry 3.
#define CV5_EVENT_TOKEN_INSERTED 0x001u
#define CV5_EVENT_TOKEN_REMOVED 0x002u
#define CV5_EVENT_OBJECT_CREATED 0x003u   /* parameter: object handle */
#define CV5_EVENT_OBJECT_DESTROYED 0x004u /* parameter: object handle */
#define CV5_EVENT_OBJECT_CHANGED 0x005u   /* parameter: object handle */
#define CV5_EVENT_BUSY_BEGIN 0x100u
#define CV5_EVENT_BUSY_END 0x101u
#define CV5_EVENT_RESERVED_102 0x102u
#define CV5_EVENT_SAVING_OBJECT 0x103u /* parameter: object kind */
#define CV5_EVENT_OBJECT_SAVED 0x104u  /* parameter: object kind */
#define CV5_EVENT_SAVING_FAILED 0x105u /* parameter: object kind */
#define CV5_EVENT_KEYGEN_BEGIN 0x106u
#define CV5_EVENT_KEYGEN_DONE 0x107u
#define CV5_EVENT_KEYGEN_FAILED 0x108u
#define CV5_EVENT_LOWLEVEL_INIT_BEGIN 0x109u
#define CV5_EVENT_LOWLEVEL_INIT_DONE 0x10Au
#define CV5_EVENT_LOWLEVEL_INIT_FAILED 0x10Bu
#define CV5_EVENT_INIT_BEGIN 0x10Cu
#define CV5_EVENT_INIT_DONE 0x10Du
#define CV5_EVENT_INIT_FAILED 0x10Eu

// Object kinds carried by the saving events.
#define CV5_OBJECT_KIND_CERTIFICATE 1u
#define CV5_OBJECT_KIND_PUBLIC_KEY 2u
#define CV5_OBJECT_KIND_PRIVATE_KEY 3u

#ifdef __cplusplus
}
#endif
