// A tiny token module for what the virtual token cannot do: an aux table without entry 3
// (FAKE_NO_AUX3) or an entry 3 that keeps failing at once (FAKE_FAILING_AUX3).
#include <atomic>

#include "pkcs11/vendor.h"

namespace {

// exchange returns the previous value, which lets initialize and finalize each detect a repeated
// call.
std::atomic<bool> g_initialised{false};
// Counts waitForTokenEvent calls; exported through fake_aux3_calls so a test can see how often
// entry 3 was called.
std::atomic<unsigned long> g_aux3Calls{0};

// A second initialize without a finalize in between returns CKR_CRYPTOKI_ALREADY_INITIALIZED.
CK_RV initialize(CK_VOID_PTR) {
    if (g_initialised.exchange(true))
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    return CKR_OK;
}
// Finalize without a prior initialize returns CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV finalize(CK_VOID_PTR) {
    if (!g_initialised.exchange(false))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return CKR_OK;
}
// Always reports zero slots and never writes the slot array, so a count query and a buffer query
// both see an empty list.
CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR count) {
    if (!g_initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    *count = 0;
    return CKR_OK;
}
// Counts the call and fails at once with CKR_DEVICE_ERROR while initialised, so a caller that
// retries keeps getting errors. Marked maybe_unused because it is not referenced when FAKE_NO_AUX3
// is defined.
[[maybe_unused]] CK_RV waitForTokenEvent(CK_FLAGS, CK_SLOT_ID*, uint32_t*, uint32_t*, CK_VOID_PTR) {
    ++g_aux3Calls;
    return g_initialised ? CKR_DEVICE_ERROR : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// Value-initialised, so every function not set here is null; only initialize, finalize and the
// slot list are provided.
CK_FUNCTION_LIST g_list = [] {
    CK_FUNCTION_LIST l{};
    l.version = {2, 20};
    l.C_Initialize = initialize;
    l.C_Finalize = finalize;
    l.C_GetSlotList = getSlotList;
    return l;
}();

// Version 1.0; waitForTokenEvent stays null when FAKE_NO_AUX3 is defined.
CV5_AUX_FUNCTION_LIST g_aux = [] {
    CV5_AUX_FUNCTION_LIST a{};
    a.version = {1, 0};
#ifndef FAKE_NO_AUX3
    a.waitForTokenEvent = waitForTokenEvent;
#endif
    return a;
}();

} // namespace

extern "C" {
// Both tables are built during static initialisation, so these exports hand out their addresses
// and always return CKR_OK.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    *list = &g_list;
    return CKR_OK;
}
__attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(CV5_AUX_FUNCTION_LIST_PTR* aux) {
    *aux = &g_aux;
    return CKR_OK;
}
__attribute__((visibility("default"))) unsigned long fake_aux3_calls() {
    return g_aux3Calls.load();
}
}
