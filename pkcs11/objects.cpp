/*
 * Reads attributes and searches objects. readAttributes does the two-call fetch, and readAttribute
 * and readObjectClass build on it for one attribute. FindGuard pairs a started search with
 * C_FindObjectsFinal, and findObjects drains it one handle per call.
 */
#include "pkcs11/objects.h"

#include <algorithm>
#include <cstring>

namespace cv5::pkcs11 {

CK_RV readAttributes(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     std::vector<CK_ATTRIBUTE>& tmpl, std::vector<std::vector<uint8_t>>& values,
                     bool allowEmpty) {
    if (!fl)
        return CKR_GENERAL_ERROR;
    for (auto& attribute : tmpl) {
        // Null pointers make the first call report only lengths.
        attribute.pValue = nullptr;
        attribute.ulValueLen = 0;
    }
    CK_RV rv = fl->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size());
    if (rv != CKR_OK)
        return rv;
    values.assign(tmpl.size(), {});
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const CK_ULONG length = tmpl[i].ulValueLen;
        // Returns before the second call, so values may be partly sized.
        if (length == CK_UNAVAILABLE_INFORMATION || (length == 0 && !allowEmpty))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // One spare zero byte: a reported length of 5 gives a 6-byte buffer.
        values[i].assign(length + 1, 0);
        tmpl[i].pValue = values[i].data();
    }
    rv = fl->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size());
    if (rv != CKR_OK)
        return rv;
    for (std::size_t i = 0; i < tmpl.size(); ++i)
        values[i].resize(tmpl[i].ulValueLen <= values[i].size() - 1 ? tmpl[i].ulValueLen
                                                                    : values[i].size() - 1);
    return CKR_OK;
}

CK_RV readAttribute(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& value, bool allowEmpty) {
    std::vector<CK_ATTRIBUTE> tmpl{{type, nullptr, 0}};
    std::vector<std::vector<uint8_t>> values;
    const CK_RV rv = readAttributes(fl, session, object, tmpl, values, allowEmpty);
    if (rv == CKR_OK)
        value = std::move(values[0]);
    return rv;
}

CK_RV readObjectClass(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_OBJECT_CLASS& cls) {
    std::vector<uint8_t> value;
    const CK_RV rv = readAttribute(fl, session, object, CKA_CLASS, value, false);
    if (rv != CKR_OK)
        return rv;
    // Every class we handle fits in the low 32 bits.
    uint32_t low = 0;
    // At most four bytes are copied, so a shorter value leaves the rest of low at zero and a
    // longer one is read only in its first four bytes.
    std::memcpy(&low, value.data(), std::min<std::size_t>(sizeof low, value.size()));
    cls = low;
    return CKR_OK;
}

CK_RV FindGuard::begin(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // Any running search is closed first, so the guard never has two open.
    finish();
    if (!functions_)
        return CKR_GENERAL_ERROR;
    const CK_RV rv = functions_->C_FindObjectsInit(session_, tmpl, count);
    // Only a successful init makes finish() call C_FindObjectsFinal.
    active_ = rv == CKR_OK;
    return rv;
}

bool FindGuard::next(CK_OBJECT_HANDLE& object) {
    if (!active_)
        return false;
    CK_ULONG found = 0;
    // A failing call and a zero count both end the loop in findObjects.
    return functions_->C_FindObjects(session_, &object, 1, &found) == CKR_OK && found == 1;
}

void FindGuard::finish() {
    if (active_)
        functions_->C_FindObjectsFinal(session_);
    active_ = false;
}

std::vector<CK_OBJECT_HANDLE> findObjects(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE session,
                                          std::vector<CK_ATTRIBUTE> tmpl) {
    std::vector<CK_OBJECT_HANDLE> out;
    FindGuard search(fl, session);
    // An empty template is passed as a null pointer with count 0.
    if (search.begin(tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()) != CKR_OK)
        return out;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    while (search.next(object))
        out.push_back(object);
    return out;
}

} // namespace cv5::pkcs11
