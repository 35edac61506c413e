// The exported functions. Standard calls go to the target through one thin forwarder each; the few that
// carry slot ids, sessions or vendor attributes translate on the way.
#include <cstring>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/mapping.h"
#include "pkcs11/vendor.h"

using cv5::bridge::Bridge;

namespace {

// Every exported function reaches the single process-wide instance through this.
Bridge& bridge() {
    return Bridge::instance();
}

// No target to call: not initialised, or a re-initialisation of the target failed (retried at the next poll).
CK_RV closedResult() {
    return bridge().isInitialised() ? CKR_DEVICE_ERROR : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// One forwarder per function of the list: hold the gate, call the target.
template <auto Member> struct Forward;
// Matches any list member taking A... and returning CK_RV, so one template covers every entry.
// call holds a shared gate across the whole target call, so a re-initialisation waits for it; with
// no target it returns closedResult without calling anything.
template <class... A, CK_RV (*CK_FUNCTION_LIST::*Member)(A...)> struct Forward<Member> {
    static CK_RV call(A... args) {
        Bridge::Gate gate(bridge());
        if (!gate)
            return closedResult();
        return (gate.get()->*Member)(args...);
    }
};

// Declares <target>Opt and target in the enclosing function, and returns CKR_SLOT_ID_INVALID from
// it for caller id 0 or an id beyond the table, so a caller's id never reaches the target
// untranslated.
#define CV5_TO_TARGET_SLOT(caller, target)                                                                   \
    const auto target##Opt = bridge().slots().toTarget(caller);                                              \
    if (!target##Opt)                                                                                        \
        return CKR_SLOT_ID_INVALID;                                                                          \
    const CK_SLOT_ID target = *target##Opt

CK_RV bInitialize(CK_VOID_PTR args) {
    return bridge().initialize(args);
}

CK_RV bFinalize(CK_VOID_PTR reserved) {
    return bridge().finalize(reserved);
}

CK_RV bGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    // The null-count check comes after the gate, so a missing target is reported first.
    if (!count)
        return CKR_ARGUMENTS_BAD;
    if (!list)
        return gate->C_GetSlotList(tokenPresent, nullptr, count);
    // The target fills a local buffer of the caller's size. On CKR_BUFFER_TOO_SMALL the target's
    // required count is returned and list is left untouched.
    std::vector<CK_SLOT_ID> ids(*count);
    CK_ULONG n = *count;
    const CK_RV rv = gate->C_GetSlotList(tokenPresent, ids.data(), &n);
    if (rv == CKR_OK) {
        ids.resize(n);
        // Reordered before mapping, so a caller taking the last slot with a token takes an
        // initialised one. For example, target [5, 6] with 6 uninitialised returns the caller ids
        // of [6, 5].
        ids = bridge().initialisedLast(std::move(ids));
        // A target slot beyond the caller id table comes out as 0.
        for (CK_ULONG i = 0; i < n; ++i)
            list[i] = bridge().slots().toCaller(ids[i]);
    }
    *count = n;
    return rv;
}

// Slot calls translate the caller's id to the target's before forwarding, and return the target's
// info as it is.
CK_RV bGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    CV5_TO_TARGET_SLOT(slot, target);
    return gate->C_GetSlotInfo(target, info);
}

CK_RV bGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    CV5_TO_TARGET_SLOT(slot, target);
    return gate->C_GetTokenInfo(target, info);
}

CK_RV bGetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    CV5_TO_TARGET_SLOT(slot, target);
    return gate->C_GetMechanismList(target, list, count);
}

CK_RV bGetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    CV5_TO_TARGET_SLOT(slot, target);
    return gate->C_GetMechanismInfo(target, type, info);
}

CK_RV bInitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
    // Goes through Bridge::initToken, which holds the gate exclusively rather than through a
    // shared Gate.
    return bridge().initToken(slot, pin, pinLen, label);
}

CK_RV bOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                   CK_SESSION_HANDLE_PTR session) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    CV5_TO_TARGET_SLOT(slot, target);
    const CK_RV rv = gate->C_OpenSession(target, flags, app, notify, session);
    // Only a successful open with an output pointer is recorded, under the caller's slot id, so
    // later object events carry that id.
    if (rv == CKR_OK && session)
        bridge().sessionOpened(*session, slot);
    return rv;
}

CK_RV bCloseSession(CK_SESSION_HANDLE session) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    const CK_RV rv = gate->C_CloseSession(session);
    // An invalid handle is forgotten too, since the target no longer knows it.
    if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID)
        bridge().sessionClosed(session);
    return rv;
}

CK_RV bCloseAllSessions(CK_SLOT_ID slot) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    CV5_TO_TARGET_SLOT(slot, target);
    const CK_RV rv = gate->C_CloseAllSessions(target);
    // Drops every bridge record for the caller slot. The monitor's own session there is reopened
    // at its next poll, when the target reports it closed.
    if (rv == CKR_OK)
        bridge().slotSessionsClosed(slot);
    return rv;
}

CK_RV bGetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    const CK_RV rv = gate->C_GetSessionInfo(session, info);
    // Maps the target slot back to the caller's id; a slot beyond the table gives 0.
    if (rv == CKR_OK && info)
        info->slotID = bridge().slots().toCaller(info->slotID);
    return rv;
}

CK_RV bCreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR object) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    // Translates vendor attributes for the target, and a translation error returns without calling
    // it. The count passed is t.attributes.size(), whichever array is passed.
    auto t = cv5::bridge::translateForWrite(attrs, count);
    if (t.rv != CKR_OK)
        return t.rv;
    const CK_RV rv = gate->C_CreateObject(session, t.changed ? t.attributes.data() : attrs,
                                          static_cast<CK_ULONG>(t.attributes.size()), object);
    if (rv == CKR_OK && object)
        bridge().objectCreated(gate, session, *object);
    return rv;
}

CK_RV bCopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE source, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR object) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    auto t = cv5::bridge::translateForWrite(attrs, count);
    if (t.rv != CKR_OK)
        return t.rv;
    const CK_RV rv = gate->C_CopyObject(session, source, t.changed ? t.attributes.data() : attrs,
                                        static_cast<CK_ULONG>(t.attributes.size()), object);
    // A copy is announced as a creation, under the same gate.
    if (rv == CKR_OK && object)
        bridge().objectCreated(gate, session, *object);
    return rv;
}

CK_RV bDestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    const CK_RV rv = gate->C_DestroyObject(session, object);
    // Only a successful destroy updates the view and posts an event.
    if (rv == CKR_OK)
        bridge().objectDestroyed(session, object);
    return rv;
}

CK_RV bSetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                         CK_ULONG count) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    auto t = cv5::bridge::translateForWrite(attrs, count);
    if (t.rv != CKR_OK)
        return t.rv;
    // Attribute changes raise no event here.
    return gate->C_SetAttributeValue(session, object, t.changed ? t.attributes.data() : attrs,
                                     static_cast<CK_ULONG>(t.attributes.size()));
}

CK_RV bFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    auto t = cv5::bridge::translateForSearch(attrs, count);
    // These two translation results mean the search can match nothing. The session is only
    // flagged, the target starts no search, and the next two functions answer from the flag.
    if (t.rv == CKR_ATTRIBUTE_VALUE_INVALID || t.rv == CKR_TEMPLATE_INCONSISTENT) {
        // No object has such a container name: the search runs, and finds nothing.
        if (!bridge().sessionSlot(session))
            return CKR_SESSION_HANDLE_INVALID;
        bridge().setEmptySearch(session, true);
        return CKR_OK;
    }
    if (t.rv != CKR_OK)
        return t.rv;
    return gate->C_FindObjectsInit(session, t.changed ? t.attributes.data() : attrs,
                                   static_cast<CK_ULONG>(t.attributes.size()));
}

CK_RV bFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                   CK_ULONG_PTR count) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    // A flagged session gets zero handles without asking the target, which holds no search for it.
    if (bridge().isEmptySearch(session)) {
        if (!count)
            return CKR_ARGUMENTS_BAD;
        *count = 0;
        return CKR_OK;
    }
    return gate->C_FindObjects(session, objects, max, count);
}

CK_RV bFindObjectsFinal(CK_SESSION_HANDLE session) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    // Finishing a flagged search clears the flag instead of calling the target.
    if (bridge().isEmptySearch(session)) {
        bridge().setEmptySearch(session, false);
        return CKR_OK;
    }
    return gate->C_FindObjectsFinal(session);
}

// Vendor attributes are read as the standard attribute they map onto; everything else as it is.
CK_RV bGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                         CK_ULONG count) {
    Bridge::Gate gate(bridge());
    if (!gate)
        return closedResult();
    bool vendor = false;
    // A template without vendor attributes takes one pass-through call; only one with a vendor
    // attribute is split.
    for (CK_ULONG i = 0; attrs && i < count && !vendor; ++i)
        vendor = cv5::bridge::isVendorAttribute(attrs[i].type);
    if (!vendor)
        return gate->C_GetAttributeValue(session, object, attrs, count);

    // Standard attributes are copied out and read in one call, then copied back into their
    // original positions below.
    std::vector<CK_ATTRIBUTE> standard;
    for (CK_ULONG i = 0; i < count; ++i)
        if (!cv5::bridge::isVendorAttribute(attrs[i].type))
            standard.push_back(attrs[i]);
    CK_RV rv = CKR_OK;
    if (!standard.empty()) {
        rv = gate->C_GetAttributeValue(session, object, standard.data(),
                                       static_cast<CK_ULONG>(standard.size()));
        // These three per-attribute errors still leave the other attributes filled, so rv is kept
        // and returned after the vendor ones are done; any other error returns at once.
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
            rv != CKR_BUFFER_TOO_SMALL)
            return rv;
    }
    // The source of each vendor attribute, read with the usual two calls.
    auto readSource = [&](CK_ATTRIBUTE_TYPE type, cv5::bridge::Bytes& out) -> CK_RV {
        // Length first, then value; an error from either call goes back to the loop.
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV r = gate->C_GetAttributeValue(session, object, &a, 1);
        if (r != CKR_OK)
            return r;
        out.resize(a.ulValueLen);
        a.pValue = out.data();
        return gate->C_GetAttributeValue(session, object, &a, 1);
    };
    CK_RV vendorRv = CKR_OK;
    // s walks standard in step with the non-vendor entries, so each attribute copied back lands
    // where the caller put it.
    for (CK_ULONG i = 0, s = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attrs[i];
        if (!cv5::bridge::isVendorAttribute(a.type)) {
            a = standard[s++];
            continue;
        }
        cv5::bridge::Bytes source;
        const bool name = a.type == CKA_VENDOR_CONTAINER_NAME;
        // The container name is derived from CKA_ID, and any other vendor attribute from
        // CKA_LABEL.
        const CK_RV r = readSource(name ? CKA_ID : CKA_LABEL, source);
        // A missing or sensitive source marks only this attribute unavailable; any other source
        // error ends the call.
        if (r != CKR_OK) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (r != CKR_ATTRIBUTE_TYPE_INVALID && r != CKR_ATTRIBUTE_SENSITIVE)
                return r;
            vendorRv = r;
            continue;
        }
        cv5::bridge::Bytes value;
        if (name) {
            const std::string text = cv5::bridge::containerNameFromId(source);
            value.assign(text.begin(), text.end());
            value.push_back(0); // stored with its NUL, as the vendor's module does
        } else {
            value = cv5::bridge::friendlyNameFromLabel(source);
        }
        // A null pValue asks for the length. A short buffer, say 10 bytes for an 11-byte name,
        // marks the attribute unavailable and records CKR_BUFFER_TOO_SMALL unless an earlier
        // vendor error was recorded.
        if (!a.pValue) {
            a.ulValueLen = value.size();
        } else if (a.ulValueLen < value.size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            vendorRv = vendorRv == CKR_OK ? CKR_BUFFER_TOO_SMALL : vendorRv;
        } else {
            std::memcpy(a.pValue, value.data(), value.size());
            a.ulValueLen = value.size();
        }
    }
    // An error from the standard read takes precedence over a vendor one.
    return rv != CKR_OK ? rv : vendorRv;
}

CK_RV bWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    if (!slot || reserved)
        return CKR_ARGUMENTS_BAD;
    // Answered from the bridge's event feed, not the target; it blocks unless CKF_DONT_BLOCK is
    // set.
    return bridge().feed().waitSlot(!(flags & CKF_DONT_BLOCK), *slot);
}

CK_RV bGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

CK_FUNCTION_LIST makeList() {
    CK_FUNCTION_LIST list{};
    // Reports interface version 2.20.
    list.version = {2, 20};
#define CV5_BRIDGE_FORWARD(name, params) list.name = &Forward<&CK_FUNCTION_LIST::name>::call;
    // Every entry first gets its generic forwarder, and the assignments below override the ones
    // that translate or track state.
    CV5_PKCS11_FUNCTIONS(CV5_BRIDGE_FORWARD)
#undef CV5_BRIDGE_FORWARD
    list.C_Initialize = bInitialize;
    list.C_Finalize = bFinalize;
    // Returns this list, not the target's, so callers never hold pointers into the target.
    list.C_GetFunctionList = bGetFunctionList;
    list.C_GetSlotList = bGetSlotList;
    list.C_GetSlotInfo = bGetSlotInfo;
    list.C_GetTokenInfo = bGetTokenInfo;
    list.C_GetMechanismList = bGetMechanismList;
    list.C_GetMechanismInfo = bGetMechanismInfo;
    list.C_InitToken = bInitToken;
    list.C_OpenSession = bOpenSession;
    list.C_CloseSession = bCloseSession;
    list.C_CloseAllSessions = bCloseAllSessions;
    list.C_GetSessionInfo = bGetSessionInfo;
    list.C_CreateObject = bCreateObject;
    list.C_CopyObject = bCopyObject;
    list.C_DestroyObject = bDestroyObject;
    list.C_GetAttributeValue = bGetAttributeValue;
    list.C_SetAttributeValue = bSetAttributeValue;
    list.C_FindObjectsInit = bFindObjectsInit;
    list.C_FindObjects = bFindObjects;
    list.C_FindObjectsFinal = bFindObjectsFinal;
    list.C_WaitForSlotEvent = bWaitForSlotEvent;
    return list;
}

// Built once at static initialisation, so every C_GetFunctionList returns the same address.
CK_FUNCTION_LIST g_list = makeList();

CK_RV bGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list)
        return CKR_ARGUMENTS_BAD;
    *list = &g_list;
    return CKR_OK;
}

// ---- the vendor aux table ------------------------------------------------------------------------------

CK_RV auxReserved() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// A standard module has no call that renames a token without initialising it.
CK_RV auxSetTokenLabel(uint32_t, CK_ULONG, CK_VOID_PTR, CK_ULONG, const char*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV auxGetPinTries(uint32_t slot, CK_BYTE* record) {
    // The slot arrives as 32 bits and is translated from a caller id by pinTries.
    return bridge().pinTries(slot, record);
}

CK_RV auxWaitForTokenEvent(CK_FLAGS flags, CK_SLOT_ID* slot, uint32_t* code, uint32_t* param, CK_VOID_PTR) {
    if (!slot || !code || !param)
        return CKR_ARGUMENTS_BAD;
    cv5::bridge::TokenEvent event;
    // Waits on the feed for the next token event; the outputs are written only on CKR_OK.
    const CK_RV rv = bridge().feed().waitToken(!(flags & CKF_DONT_BLOCK), event);
    if (rv == CKR_OK) {
        *slot = event.slot;
        *code = event.code;
        *param = event.param;
    }
    return rv;
}

// Version 1.0, followed by the entries in the order the table type declares them.
CV5_AUX_FUNCTION_LIST g_aux = {
    {1, 0}, &auxReserved, &auxSetTokenLabel, &auxGetPinTries, &auxWaitForTokenEvent};

} // namespace

extern "C" {

// Exported with default visibility, so the library's loader finds it, and hands out the bridge's
// own list.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return bGetFunctionList(list);
}

__attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(CV5_AUX_FUNCTION_LIST_PTR* list) {
    // Refuses a null out pointer; otherwise returns the address of the single static vendor table.
    if (!list)
        return CKR_ARGUMENTS_BAD;
    *list = &g_aux;
    return CKR_OK;
}

} // extern "C"
