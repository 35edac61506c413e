// A tiny PKCS#11 module for the loader, binding, slot, PIN and object-read tests. Variants are chosen at
// build time: FAKE_NO_GET_FUNCTION_LIST, FAKE_NO_AUX, FAKE_ALREADY_INITIALIZED.
#include <algorithm>
#include <cstring>

#include "fake_control.h"
#include "pkcs11/vendor.h"

// Default visibility keeps these entry points exported by name from the shared library, whatever
// default visibility the rest of the build uses.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// State before any test writes to it: one slot with id 1 that holds a token, and bytes 1 and 3 of
// the tries record set. Every other field starts at zero, so pinResult, findResult and triesResult
// start as CKR_OK.
FakeControl g_control = [] {
    FakeControl c{};
    c.slotCount = 1;
    c.slotIds[0] = 1;
    c.tokenPresent[0] = 1;
    c.triesRecord[1] = 10;
    c.triesRecord[3] = 6;
    return c;
}();

// Makes one stub for each function the list macro names, each returning
// CKR_FUNCTION_NOT_SUPPORTED, so every entry of the function table can be filled before the faked
// ones replace theirs.
#define FAKE_UNSUPPORTED(name, params)                                                                       \
    CK_RV unsupported_##name params {                                                                        \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                                   \
    }
CV5_PKCS11_FUNCTIONS(FAKE_UNSUPPORTED)
#undef FAKE_UNSUPPORTED

int slotIndex(CK_SLOT_ID slot) {
    // Only the first four ids are searched, the size of slotIds, even when slotCount is set
    // higher.
    for (unsigned long i = 0; i < g_control.slotCount && i < 4; ++i)
        if (g_control.slotIds[i] == slot)
            return static_cast<int>(i);
    // -1 marks an unknown slot id; each caller turns it into CKR_SLOT_ID_INVALID.
    return -1;
}

// Records what a PIN-taking call was given: whether the pointer was null, the length exactly as
// passed (even above 64), and at most 64 bytes of the text. A test can then check both the bytes
// and the claimed length.
void capture(const CK_UTF8CHAR* src, CK_ULONG len, int& wasNull, unsigned long& outLen, unsigned char* out) {
    wasNull = src == nullptr;
    outLen = len;
    // Clearing first means a shorter PIN never leaves bytes of an earlier, longer one behind.
    std::memset(out, 0, 64);
    if (src)
        std::memcpy(out, src, std::min<CK_ULONG>(len, 64));
}

// Every call is counted, also in the FAKE_ALREADY_INITIALIZED build, where it reports the library
// as already initialized.
CK_RV fakeInitialize(CK_VOID_PTR) {
    ++g_control.initializeCalls;
#ifdef FAKE_ALREADY_INITIALIZED
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
#else
    return CKR_OK;
#endif
}

CK_RV fakeFinalize(CK_VOID_PTR) {
    ++g_control.finalizeCalls;
    return CKR_OK;
}

// Follows the PKCS#11 two-call pattern: without a list it reports the count, and with a list too
// small it reports the needed count and CKR_BUFFER_TOO_SMALL. With unstableSlotCount set, only
// calls that pass a list see one slot more. Example: slotCount 1 and unstable: the count query
// says 1, then a one-entry list gets count 2 and CKR_BUFFER_TOO_SMALL.
CK_RV fakeGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    unsigned long n = g_control.slotCount;
    if (list && g_control.unstableSlotCount)
        ++n;
    if (!list) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (unsigned long i = 0; i < n && i < 4; ++i)
        list[i] = g_control.slotIds[i];
    *count = n;
    return CKR_OK;
}

CK_RV fakeGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    const int i = slotIndex(slot);
    if (i < 0)
        return CKR_SLOT_ID_INVALID;
    // Space-pads the two text fields, which PKCS#11 leaves without a nul terminator, before the
    // names are written into their start. This relies on slotDescription and manufacturerID being
    // the first two fields, back to back, as in CK_SLOT_INFO.
    std::memset(info, ' ', sizeof info->slotDescription + sizeof info->manufacturerID);
    std::memcpy(info->slotDescription, "Fake Reader", 11);
    std::memcpy(info->manufacturerID, "Tests", 5);
    // Every known slot claims to be removable, and only slots whose tokenPresent entry is set add
    // the token-present flag.
    info->flags = CKF_REMOVABLE_DEVICE | (g_control.tokenPresent[i] ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV fakeGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    const int i = slotIndex(slot);
    if (i < 0)
        return CKR_SLOT_ID_INVALID;
    if (!g_control.tokenPresent[i])
        return CKR_TOKEN_NOT_PRESENT;
    // Zeroes all numeric fields, then space-pads each text field. Every present token reports the
    // same label and is marked initialized.
    std::memset(info, 0, sizeof *info);
    std::memset(info->label, ' ', sizeof info->label);
    std::memcpy(info->label, "Fake Token", 10);
    std::memset(info->model, ' ', sizeof info->model);
    std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memset(info->utcTime, ' ', sizeof info->utcTime);
    info->flags = CKF_TOKEN_INITIALIZED;
    return CKR_OK;
}

// Flags are ignored. Events are handed out one per call in order and never rewound, so after
// eventCount calls (at most 32, the array size) each call answers CKR_NO_EVENT until a test resets
// eventsTaken.
CK_RV fakeWaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
    if (g_control.eventsTaken >= g_control.eventCount || g_control.eventsTaken >= 32)
        return CKR_NO_EVENT;
    *slot = g_control.events[g_control.eventsTaken++];
    return CKR_OK;
}

// Every session on a known slot gets handle 1. Sessions are not tracked, so closing one always
// succeeds.
CK_RV fakeOpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    if (slotIndex(slot) < 0)
        return CKR_SLOT_ID_INVALID;
    *session = 1;
    return CKR_OK;
}

CK_RV fakeCloseSession(CK_SESSION_HANDLE) {
    return CKR_OK;
}

CK_RV fakeInitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
    ++g_control.pinCalls;
    capture(pin, len, g_control.pinWasNull, g_control.pinLen, g_control.pin);
    // Copies the label as a fixed 32 bytes, the padded label size of C_InitToken, so label must
    // point at 32 readable bytes. The slot is not checked.
    std::memcpy(g_control.label, label, 32);
    return g_control.pinResult;
}

CK_RV fakeInitPin(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    ++g_control.pinCalls;
    capture(pin, len, g_control.pinWasNull, g_control.pinLen, g_control.pin);
    return g_control.pinResult;
}

// The old PIN goes into the pin fields and the new one into the newPin fields. One call counts
// once in pinCalls.
CK_RV fakeSetPin(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                 CK_ULONG newLen) {
    ++g_control.pinCalls;
    capture(oldPin, oldLen, g_control.pinWasNull, g_control.pinLen, g_control.pin);
    capture(newPin, newLen, g_control.newPinWasNull, g_control.newPinLen, g_control.newPin);
    return g_control.pinResult;
}

CK_RV fakeLogin(CK_SESSION_HANDLE, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    ++g_control.pinCalls;
    // The user type is kept so a test can tell which kind of login was asked for.
    g_control.userType = userType;
    capture(pin, len, g_control.pinWasNull, g_control.pinLen, g_control.pin);
    return g_control.pinResult;
}

// One search at a time, over every object (the template is not looked at).
unsigned long g_nextObject = 0;

CK_RV fakeFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    ++g_control.findInitCalls;
    // The template is ignored. Setting 1 restarts the walk over the objects, even when an earlier
    // search was never finalized.
    g_nextObject = 1;
    return CKR_OK;
}

// Hands out handles 1, 2, … up to objectCount (at most 4), no more than max per call, carrying on
// where the last call stopped. With g_nextObject at 0 (before Init or after Final) it yields
// nothing. Example: objectCount 3 and max 2 give 1 and 2, then 3, then none.
CK_RV fakeFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
    *count = 0;
    if (g_control.findResult != CKR_OK)
        return g_control.findResult;
    while (*count < max && g_nextObject >= 1 && g_nextObject <= g_control.objectCount && g_nextObject <= 4)
        objects[(*count)++] = g_nextObject++;
    return CKR_OK;
}

CK_RV fakeFindObjectsFinal(CK_SESSION_HANDLE) {
    ++g_control.findFinalCalls;
    g_nextObject = 0;
    return CKR_OK;
}

// Copies a value the PKCS#11 way: the length alone without a buffer, CKR_BUFFER_TOO_SMALL for a short one.
CK_RV answer(CK_ATTRIBUTE& a, const void* value, CK_ULONG length) {
    if (!a.pValue) {
        a.ulValueLen = length;
        return CKR_OK;
    }
    // A short buffer gets CK_UNAVAILABLE_INFORMATION rather than the needed size, so a caller must
    // ask again without a buffer to learn the length.
    if (a.ulValueLen < length) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(a.pValue, value, length);
    a.ulValueLen = length;
    return CKR_OK;
}

CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                            CK_ULONG count) {
    // Only handles 1..objectCount (at most 4) exist. Each requested attribute is then answered in
    // turn, and later ones are still filled after one fails.
    if (object < 1 || object > g_control.objectCount || object > 4)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    // "Obj" followed by the handle's digit, e.g. "Obj2" for handle 2. A single digit suffices
    // because handles stop at 4.
    const char text[] = {'O', 'b', 'j', static_cast<char>('0' + object), '\0'};
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = tmpl[i];
        CK_RV rv = CKR_OK;
        if (a.type == CKA_CLASS) {
            const CK_OBJECT_CLASS cls = g_control.objectClass[object - 1];
            // A classBytes of 4 sends the class as a 4-byte value, narrower than CK_ULONG. Any
            // other value, 0 included, sends a full CK_ULONG.
            if (g_control.classBytes == 4) {
                const uint32_t narrow = static_cast<uint32_t>(cls);
                rv = answer(a, &narrow, sizeof narrow);
            } else {
                rv = answer(a, &cls, sizeof cls);
            }
        } else if (a.type == CKA_LABEL || a.type == CKA_ID) {
            // Label and id get the four characters without the nul, while the container name gets
            // five, the nul included.
            rv = answer(a, text, 4);
        } else if (a.type == CKA_VENDOR_CONTAINER_NAME) {
            rv = answer(a, text, 5);
        } else {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        }
        // The call returns the first attribute's failure. Later results never overwrite it.
        if (result == CKR_OK)
            result = rv;
    }
    return result;
}

CK_FUNCTION_LIST g_functions = [] {
    CK_FUNCTION_LIST f{};
    // Every entry first points at its unsupported stub and the faked ones then replace theirs, so
    // calling anything else returns CKR_FUNCTION_NOT_SUPPORTED instead of reaching a null pointer.
    f.version = {2, 20};
#define FAKE_FILL(name, params) f.name = unsupported_##name;
    CV5_PKCS11_FUNCTIONS(FAKE_FILL)
#undef FAKE_FILL
    f.C_Initialize = fakeInitialize;
    f.C_Finalize = fakeFinalize;
    f.C_GetSlotList = fakeGetSlotList;
    f.C_GetSlotInfo = fakeGetSlotInfo;
    f.C_GetTokenInfo = fakeGetTokenInfo;
    f.C_WaitForSlotEvent = fakeWaitForSlotEvent;
    f.C_OpenSession = fakeOpenSession;
    f.C_CloseSession = fakeCloseSession;
    f.C_InitToken = fakeInitToken;
    f.C_InitPIN = fakeInitPin;
    f.C_SetPIN = fakeSetPin;
    f.C_Login = fakeLogin;
    f.C_FindObjectsInit = fakeFindObjectsInit;
    f.C_FindObjects = fakeFindObjects;
    f.C_FindObjectsFinal = fakeFindObjectsFinal;
    f.C_GetAttributeValue = fakeGetAttributeValue;
    return f;
}();

// The first argument is ignored. On success the first four bytes of triesRecord are copied out; on
// failure the record is left untouched.
CK_RV fakeGetPinTries(uint32_t, CK_BYTE* record) {
    ++g_control.triesCalls;
    if (g_control.triesResult == CKR_OK)
        std::memcpy(record, g_control.triesRecord, 4);
    return g_control.triesResult;
}

CV5_AUX_FUNCTION_LIST g_aux = [] {
    CV5_AUX_FUNCTION_LIST a{};
    a.version = {1, 0};
    a.getPinTries = fakeGetPinTries;
    return a;
}();

} // namespace

// Lets a test that loads the module reach this same g_control through a FakeControlFn.
FAKE_EXPORT FakeControl* fake_control(void) {
    return &g_control;
}

#ifndef FAKE_NO_GET_FUNCTION_LIST
// Missing in the FAKE_NO_GET_FUNCTION_LIST build, so a loader meets a module without this entry
// point. Every call hands out the same static table.
FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list)
        return CKR_ARGUMENTS_BAD;
    *list = &g_functions;
    return CKR_OK;
}
#endif

#ifndef FAKE_NO_AUX
// Missing in the FAKE_NO_AUX build. Otherwise it hands out the one static aux table.
FAKE_EXPORT CK_RV E_GetAuxFunctionList(CV5_AUX_FUNCTION_LIST_PTR* aux) {
    if (!aux)
        return CKR_ARGUMENTS_BAD;
    *aux = &g_aux;
    return CKR_OK;
}
#endif
