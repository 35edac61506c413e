// The exported C entry points: each checks for an injected fault, forwards to
// the module instance and turns any escaping exception into CKR_GENERAL_ERROR.
#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"
#include "vtoken/module/module.h"

// extern "C" keeps the exported names unmangled so a loader can find them by their plain names,
// and default visibility exports them even when the rest of the library is built with hidden
// visibility.
#define CV5_EXPORT extern "C" __attribute__((visibility("default")))

// Applied over CV5_PKCS11_FUNCTIONS, this declares every (name, params) pair the list macro passes
// as an exported C function, so the definitions below and the function table at the end must match
// those signatures.
#define CV5_DECLARE(name, params) CV5_EXPORT CK_RV name params;
CV5_PKCS11_FUNCTIONS(CV5_DECLARE)
#undef CV5_DECLARE

namespace {

using cv5::vtoken::Module;

// Runs the fault check and then the call, and turns any exception from either into
// CKR_GENERAL_ERROR so no C++ exception crosses the C boundary. When the fault check reports a
// hit, the call is never made and the injected code is returned instead.
template <typename Call> CK_RV guarded(const char* name, Call&& call) {
    // Declared before the try so its destructor runs on every way out: the normal return, an
    // injected fault and a caught exception. Each of them clears this thread's fault-check mark
    // through Module::callEnded.
    struct CallEnd {
        ~CallEnd() { Module::callEnded(); }
    } end;
    try {
        // Starts as CKR_OK and is overwritten by Module::fault only when it reports a hit.
        CK_RV code = CKR_OK;
        if (Module::instance().fault(name, code))
            return code;
        // Module::instance() is called inside the try, so a failure while creating the single
        // instance also ends as CKR_GENERAL_ERROR.
        return call(Module::instance());
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

} // namespace

// #name makes the fault key the exported name exactly as written, for example "C_Initialize", and
// __VA_ARGS__ is the member call, so CV5_FORWARD(C_GetInfo, getInfo(i)) runs self.getInfo(i). The
// lambda captures the parameters by reference; they stay valid because guarded calls it before
// returning.
#define CV5_FORWARD(name, ...) guarded(#name, [&](Module& self) { return self.__VA_ARGS__; })

CV5_EXPORT CK_RV C_Initialize(CK_VOID_PTR a) {
    // The fault check runs before the module is initialised here, so Module::fault has to look for
    // faults without the module's own store.
    return CV5_FORWARD(C_Initialize, initialize(a));
}
CV5_EXPORT CK_RV C_Finalize(CK_VOID_PTR r) {
    return CV5_FORWARD(C_Finalize, finalize(r));
}
CV5_EXPORT CK_RV C_GetInfo(CK_INFO_PTR i) {
    return CV5_FORWARD(C_GetInfo, getInfo(i));
}
CV5_EXPORT CK_RV C_GetSlotList(CK_BBOOL p, CK_SLOT_ID_PTR l, CK_ULONG_PTR c) {
    return CV5_FORWARD(C_GetSlotList, getSlotList(p, l, c));
}
CV5_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID s, CK_SLOT_INFO_PTR i) {
    return CV5_FORWARD(C_GetSlotInfo, getSlotInfo(s, i));
}
CV5_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID s, CK_TOKEN_INFO_PTR i) {
    return CV5_FORWARD(C_GetTokenInfo, getTokenInfo(s, i));
}
CV5_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID s, CK_MECHANISM_TYPE_PTR l, CK_ULONG_PTR c) {
    return CV5_FORWARD(C_GetMechanismList, getMechanismList(s, l, c));
}
CV5_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID s, CK_MECHANISM_TYPE t, CK_MECHANISM_INFO_PTR i) {
    return CV5_FORWARD(C_GetMechanismInfo, getMechanismInfo(s, t, i));
}
CV5_EXPORT CK_RV C_InitToken(CK_SLOT_ID s, CK_UTF8CHAR_PTR p, CK_ULONG n, CK_UTF8CHAR_PTR l) {
    return CV5_FORWARD(C_InitToken, initToken(s, p, n, l));
}
CV5_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR p, CK_ULONG n) {
    return CV5_FORWARD(C_InitPIN, initPin(h, p, n));
}
CV5_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR o, CK_ULONG on, CK_UTF8CHAR_PTR p,
                          CK_ULONG n) {
    return CV5_FORWARD(C_SetPIN, setPin(h, o, on, p, n));
}
CV5_EXPORT CK_RV C_OpenSession(CK_SLOT_ID s, CK_FLAGS f, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR h) {
    // Notification callbacks are never called: the module has no long operations to surrender.
    return CV5_FORWARD(C_OpenSession, openSession(s, f, h));
}
CV5_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
    return CV5_FORWARD(C_CloseSession, closeSession(h));
}
CV5_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID s) {
    return CV5_FORWARD(C_CloseAllSessions, closeAllSessions(s));
}
CV5_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR i) {
    return CV5_FORWARD(C_GetSessionInfo, getSessionInfo(h, i));
}
CV5_EXPORT CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE u, CK_UTF8CHAR_PTR p, CK_ULONG n) {
    return CV5_FORWARD(C_Login, login(h, u, p, n));
}
CV5_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE h) {
    return CV5_FORWARD(C_Logout, logout(h));
}
CV5_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR o) {
    return CV5_FORWARD(C_CreateObject, createObject(h, t, n, o));
}
CV5_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    return CV5_FORWARD(C_DestroyObject, destroyObject(h, o));
}
CV5_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG_PTR s) {
    return CV5_FORWARD(C_GetObjectSize, getObjectSize(h, o, s));
}
CV5_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                                     CK_ULONG n) {
    return CV5_FORWARD(C_GetAttributeValue, getAttributeValue(h, o, t, n));
}
CV5_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                                     CK_ULONG n) {
    return CV5_FORWARD(C_SetAttributeValue, setAttributeValue(h, o, t, n));
}
CV5_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    return CV5_FORWARD(C_FindObjectsInit, findObjectsInit(h, t, n));
}
CV5_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR o, CK_ULONG m, CK_ULONG_PTR n) {
    return CV5_FORWARD(C_FindObjects, findObjects(h, o, m, n));
}
CV5_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
    return CV5_FORWARD(C_FindObjectsFinal, findObjectsFinal(h));
}
CV5_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS f, CK_SLOT_ID_PTR s, CK_VOID_PTR r) {
    return CV5_FORWARD(C_WaitForSlotEvent, waitForSlotEvent(f, s, r));
}

CV5_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                              CK_OBJECT_HANDLE_PTR c) {
    return CV5_FORWARD(C_CopyObject, copyObject(h, o, t, n, c));
}

using cv5::vtoken::OpKind;

// The operation families share one state protocol; the macros only name the kind.
#define CV5_OPERATION(Name, kind)                                                                            \
    CV5_EXPORT CK_RV C_##Name##Init(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {           \
        return CV5_FORWARD(C_##Name##Init, operationInit(kind, h, m, k));                                    \
    }                                                                                                        \
    CV5_EXPORT CK_RV C_##Name##Final(CK_SESSION_HANDLE h, CK_BYTE_PTR o, CK_ULONG_PTR n) {                   \
        return CV5_FORWARD(C_##Name##Final, operationFinal(kind, h, o, n));                                  \
    }

// Only Sign, Encrypt and Decrypt share this pair. C_VerifyFinal takes a signature to check rather
// than an output buffer, and C_DigestInit takes no key, so both are written out below.
CV5_OPERATION(Sign, OpKind::Sign)
CV5_OPERATION(Encrypt, OpKind::Encrypt)
CV5_OPERATION(Decrypt, OpKind::Decrypt)
#undef CV5_OPERATION

CV5_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR s, CK_ULONG_PTR sn) {
    return CV5_FORWARD(C_Sign, operationOnce(OpKind::Sign, h, d, n, s, sn));
}
CV5_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n) {
    // Sign, verify and digest updates produce no output, so both output arguments are null.
    return CV5_FORWARD(C_SignUpdate, operationUpdate(OpKind::Sign, h, d, n, nullptr, nullptr));
}
CV5_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
    return CV5_FORWARD(C_Encrypt, operationOnce(OpKind::Encrypt, h, d, n, o, on));
}
CV5_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o,
                                 CK_ULONG_PTR on) {
    return CV5_FORWARD(C_EncryptUpdate, operationUpdate(OpKind::Encrypt, h, d, n, o, on));
}
CV5_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
    return CV5_FORWARD(C_Decrypt, operationOnce(OpKind::Decrypt, h, d, n, o, on));
}
CV5_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o,
                                 CK_ULONG_PTR on) {
    return CV5_FORWARD(C_DecryptUpdate, operationUpdate(OpKind::Decrypt, h, d, n, o, on));
}
CV5_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return CV5_FORWARD(C_VerifyInit, operationInit(OpKind::Verify, h, m, k));
}
CV5_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR s, CK_ULONG sn) {
    // Unlike the output-producing calls, the signature length comes in as a value and is not
    // returned through a pointer, so verify has its own member.
    return CV5_FORWARD(C_Verify, verify(h, d, n, s, sn));
}
CV5_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n) {
    return CV5_FORWARD(C_VerifyUpdate, operationUpdate(OpKind::Verify, h, d, n, nullptr, nullptr));
}
CV5_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR s, CK_ULONG sn) {
    return CV5_FORWARD(C_VerifyFinal, verifyFinal(h, s, sn));
}
CV5_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
    // Digesting uses no key; CK_INVALID_HANDLE lets it share operationInit with the keyed kinds.
    return CV5_FORWARD(C_DigestInit, operationInit(OpKind::Digest, h, m, CK_INVALID_HANDLE));
}
CV5_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR on) {
    return CV5_FORWARD(C_Digest, operationOnce(OpKind::Digest, h, d, n, o, on));
}
CV5_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n) {
    return CV5_FORWARD(C_DigestUpdate, operationUpdate(OpKind::Digest, h, d, n, nullptr, nullptr));
}
CV5_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE k) {
    // Feeds a key object's value into the running digest, so it takes an object handle rather than
    // data.
    return CV5_FORWARD(C_DigestKey, digestKey(h, k));
}
CV5_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR o, CK_ULONG_PTR on) {
    return CV5_FORWARD(C_DigestFinal, operationFinal(OpKind::Digest, h, o, on));
}
CV5_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pt, CK_ULONG pn,
                                   CK_ATTRIBUTE_PTR kt, CK_ULONG kn, CK_OBJECT_HANDLE_PTR pub,
                                   CK_OBJECT_HANDLE_PTR priv) {
    return CV5_FORWARD(C_GenerateKeyPair, generateKeyPair(h, m, pt, pn, kt, kn, pub, priv));
}
CV5_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                               CK_OBJECT_HANDLE_PTR k) {
    return CV5_FORWARD(C_GenerateKey, generateKey(h, m, t, n, k));
}
CV5_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base,
                             CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR k) {
    return CV5_FORWARD(C_DeriveKey, deriveKey(h, m, base, t, n, k));
}
CV5_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE wk, CK_OBJECT_HANDLE k,
                           CK_BYTE_PTR o, CK_ULONG_PTR on) {
    return CV5_FORWARD(C_WrapKey, wrapKey(h, m, wk, k, o, on));
}
CV5_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE uk, CK_BYTE_PTR w,
                             CK_ULONG wn, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR k) {
    return CV5_FORWARD(C_UnwrapKey, unwrapKey(h, m, uk, w, wn, t, n, k));
}
CV5_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR s, CK_ULONG n) {
    return CV5_FORWARD(C_SeedRandom, seedRandom(h, s, n));
}
CV5_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n) {
    return CV5_FORWARD(C_GenerateRandom, generateRandom(h, d, n));
}
CV5_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE h) {
    // C_GetFunctionStatus and C_CancelFunction share one member, so both always return the same
    // code for the same session.
    return CV5_FORWARD(C_GetFunctionStatus, notParallel(h));
}
CV5_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE h) {
    return CV5_FORWARD(C_CancelFunction, notParallel(h));
}

// Functions the token does not offer: no saved operation state, no recovery
// signatures, no dual-function calls.
#define CV5_NOT_SUPPORTED(name, ...)                                                                         \
    CV5_EXPORT CK_RV name(__VA_ARGS__) {                                                                     \
        return guarded(#name, [](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });                  \
    }

// These still go through guarded, so an injected fault under one of these names can return another
// code; otherwise each returns CKR_FUNCTION_NOT_SUPPORTED. The parameters are unnamed because they
// are never read.
CV5_NOT_SUPPORTED(C_GetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
CV5_NOT_SUPPORTED(C_SetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                  CK_OBJECT_HANDLE)
CV5_NOT_SUPPORTED(C_SignRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
CV5_NOT_SUPPORTED(C_SignRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
CV5_NOT_SUPPORTED(C_VerifyRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
CV5_NOT_SUPPORTED(C_VerifyRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
CV5_NOT_SUPPORTED(C_DigestEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
CV5_NOT_SUPPORTED(C_DecryptDigestUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
CV5_NOT_SUPPORTED(C_SignEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
CV5_NOT_SUPPORTED(C_DecryptVerifyUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)

namespace {

// Fills the first position of the aux table. It does not go through guarded, so no fault check or
// call-end runs for it.
CK_RV auxReserved() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The aux entries are checked for faults under "aux1", "aux2" and "aux3", not under a function
// name, so faults meant for them must use these keys.
CK_RV auxSetTokenLabel(uint32_t slot, CK_ULONG mode, CK_VOID_PTR reserved, CK_ULONG reservedLen,
                       const char* label) {
    return guarded("aux1",
                   [&](Module& m) { return m.auxSetTokenLabel(slot, mode, reserved, reservedLen, label); });
}

CK_RV auxGetPinTries(uint32_t slot, CK_BYTE* record) {
    return guarded("aux2", [&](Module& m) { return m.auxGetPinTries(slot, record); });
}

CK_RV auxWaitForTokenEvent(CK_FLAGS flags, CK_SLOT_ID* slot, uint32_t* code, uint32_t* param,
                           CK_VOID_PTR reserved) {
    return guarded("aux3",
                   [&](Module& m) { return m.auxWaitForTokenEvent(flags, slot, code, param, reserved); });
}

// Filled in order: the version, then one pointer per name in the order CV5_PKCS11_FUNCTIONS gives.
// The list macro must name the functions in the field order of CK_FUNCTION_LIST, or callers reach
// the wrong function through the table.
CK_FUNCTION_LIST functionList = {{2, 20},
#define CV5_LIST_ENTRY(name, params) &name,
                                 CV5_PKCS11_FUNCTIONS(CV5_LIST_ENTRY)
#undef CV5_LIST_ENTRY
};

// Filled in order like the main table: its version pair, then the four entries at their fixed
// positions.
CV5_AUX_FUNCTION_LIST auxList = {
    {1, 0}, &auxReserved, &auxSetTokenLabel, &auxGetPinTries, &auxWaitForTokenEvent};

} // namespace

// Goes through guarded like every other entry, so it may be called before C_Initialize;
// Module::fault then only reads faults and does not create the state directory. The pointer it
// returns is to a static table that lives as long as the library.
CV5_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return guarded("C_GetFunctionList", [&](Module&) {
        if (!list)
            return CKR_ARGUMENTS_BAD;
        *list = &functionList;
        return CKR_OK;
    });
}

// Follows the same pattern as C_GetFunctionList, but hands out the aux table.
CV5_EXPORT CK_RV E_GetAuxFunctionList(CV5_AUX_FUNCTION_LIST_PTR* list) {
    return guarded("E_GetAuxFunctionList", [&](Module&) {
        if (!list)
            return CKR_ARGUMENTS_BAD;
        *list = &auxList;
        return CKR_OK;
    });
}
