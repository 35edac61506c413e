// A function list with only C_CreateObject and C_DestroyObject, which records what an import writes
// and fails a chosen creation: enough to read the templates attribute by attribute.
// Kept apart from the loadable fake in tests/support: the import code takes a function list in process,
// and whole templates of any size do not fit that module's fixed control block.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace cv5test {

struct RecordedAttribute {
    CK_ATTRIBUTE_TYPE type;
    std::vector<std::uint8_t> value;
};
using RecordedObject = std::vector<RecordedAttribute>;

class FakeModule {
public:
    FakeModule();
    ~FakeModule();
    CK_FUNCTION_LIST* functions() { return &list_; }

    // The creation with this 1-based number fails with rv.
    void failCreate(int number, CK_RV rv) { failures_[number] = rv; }

    std::map<CK_OBJECT_HANDLE, RecordedObject> objects; // live objects
    std::vector<CK_OBJECT_HANDLE> destroyed;
    int creates = 0;

    static const RecordedAttribute* find(const RecordedObject& o, CK_ATTRIBUTE_TYPE t);
    static CK_ULONG ulongOf(const RecordedObject& o, CK_ATTRIBUTE_TYPE t);

private:
    static CK_RV createObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
    static CK_RV destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);

    CK_FUNCTION_LIST list_{};
    std::map<int, CK_RV> failures_;
    CK_OBJECT_HANDLE next_ = 100;
};

} // namespace cv5test
