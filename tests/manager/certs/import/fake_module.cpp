/*
 * Records in memory every template passed to C_CreateObject and answers C_DestroyObject by erasing
 * the handle. Both are static callbacks that reach the instance through one file-level pointer.
 * The constructor sets that pointer and the destructor clears it, so the most recently constructed
 * FakeModule receives every call.
 */
#include "fake_module.h"

#include <cstring>

namespace cv5test {

namespace {
FakeModule* g_current = nullptr;
}

FakeModule::FakeModule() {
    list_.version = {2, 20};
    list_.C_CreateObject = &FakeModule::createObject;
    list_.C_DestroyObject = &FakeModule::destroyObject;
    g_current = this;
}

FakeModule::~FakeModule() {
    g_current = nullptr;
}

CK_RV FakeModule::createObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR h) {
    FakeModule& m = *g_current;
    // The count rises before the failure check, so a failed creation still uses up its number.
    // Only successful creations take a handle, counting up from 100.
    const int number = ++m.creates;
    if (auto it = m.failures_.find(number); it != m.failures_.end())
        return it->second;
    RecordedObject o;
    for (CK_ULONG i = 0; i < n; ++i) {
        // Each value is copied into the record, so the record outlives the caller's template
        // buffers.
        const auto* p = static_cast<const std::uint8_t*>(t[i].pValue);
        o.push_back({t[i].type, std::vector<std::uint8_t>(p, p + t[i].ulValueLen)});
    }
    *h = m.next_++;
    m.objects[*h] = std::move(o);
    return CKR_OK;
}

CK_RV FakeModule::destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h) {
    FakeModule& m = *g_current;
    // Every destroy attempt is logged, even for unknown handles, which get
    // CKR_OBJECT_HANDLE_INVALID.
    m.destroyed.push_back(h);
    return m.objects.erase(h) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

const RecordedAttribute* FakeModule::find(const RecordedObject& o, CK_ATTRIBUTE_TYPE t) {
    for (const auto& a : o) {
        if (a.type == t)
            return &a;
    }
    return nullptr;
}

CK_ULONG FakeModule::ulongOf(const RecordedObject& o, CK_ATTRIBUTE_TYPE t) {
    const RecordedAttribute* a = find(o, t);
    // A missing attribute, or one whose length is not sizeof(CK_ULONG), yields all bits set.
    CK_ULONG v = ~0UL;
    if (a && a->value.size() == sizeof v)
        std::memcpy(&v, a->value.data(), sizeof v);
    return v;
}

} // namespace cv5test
