// Reading attributes and searching objects, with the module's two-call and Init/Final rules kept in
// one place.
#pragma once

#include <cstdint>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace cv5::pkcs11 {

// Reads the attributes of tmpl with the two-call pattern: lengths first, then the values into
// zero-filled buffers of length + 1 bytes (so text values end in a NUL the module did not write), then
// each value is cut to the length the module reported. Fails on a failing call, on an unavailable
// attribute and, unless allowEmpty, on an empty one. tmpl's pointers refer to values afterwards.
CK_RV readAttributes(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     std::vector<CK_ATTRIBUTE>& tmpl, std::vector<std::vector<uint8_t>>& values,
                     bool allowEmpty = true);
// One attribute; CKR_ATTRIBUTE_VALUE_INVALID for an unavailable or (unless allowEmpty) empty value.
CK_RV readAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& value, bool allowEmpty = true);
// CKA_CLASS given in 4 bytes or as a full CK_ULONG (the module may do either).
CK_RV readObjectClass(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_OBJECT_CLASS& cls);

// An object search that always ends with C_FindObjectsFinal once it has begun.
class FindGuard {
public:
    FindGuard(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session)
        : functions_(functions), session_(session) {}
    ~FindGuard() { finish(); }
    FindGuard(const FindGuard&) = delete;
    FindGuard& operator=(const FindGuard&) = delete;

    CK_RV begin(CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // One handle at a time; false at the end of the search or on a failing call.
    bool next(CK_OBJECT_HANDLE& object);
    void finish();

private:
    CK_FUNCTION_LIST* functions_;
    CK_SESSION_HANDLE session_;
    bool active_ = false;
};

// Every object matching tmpl (every visible object for an empty one); empty when the search fails.
std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                          std::vector<CK_ATTRIBUTE> tmpl = {});

} // namespace cv5::pkcs11
