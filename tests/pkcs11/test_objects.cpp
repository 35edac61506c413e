// Attribute reads and object searches against a fake module that answers as real modules do, including
// a CKA_CLASS given in 4 bytes instead of a full CK_ULONG.
#include <gtest/gtest.h>

#include "fake_module/fake_control.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/objects.h"
#include "pkcs11/pin_tries.h"
#include "platform/library.h"

namespace {

using namespace cv5::pkcs11;

// The loader loads and initialises the fake module, and a second handle to the same library
// reaches its control block. SetUp saves that block and TearDown writes it back, so one test's
// settings never reach the next. The fixture sets up three objects with handles 1 to 3, where
// handle h has class objectClass[h - 1]; session 1 is used throughout.
class Pkcs11Objects : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loader_.load(FAKE_TOKEN_PATH)) << loader_.error().text();
        own_ = cv5::platform::LibraryHandle::load(FAKE_TOKEN_PATH);
        auto fn = reinterpret_cast<FakeControlFn>(own_.symbol("fake_control"));
        ASSERT_NE(fn, nullptr);
        c_ = fn();
        saved_ = *c_;
        c_->objectCount = 3;
        c_->objectClass[0] = CKO_CERTIFICATE;
        c_->objectClass[1] = CKO_PRIVATE_KEY;
        c_->objectClass[2] = CKO_DATA;
        c_->findResult = CKR_OK;
    }
    void TearDown() override {
        // c_ stays null when SetUp failed before fetching the control block, and then there is
        // nothing to restore.
        if (c_)
            *c_ = saved_;
    }
    CK_FUNCTION_LIST* f() const { return loader_.functions(); }

    ModuleLoader loader_;
    cv5::platform::LibraryHandle own_;
    FakeControl* c_ = nullptr;
    FakeControl saved_{};
};

TEST_F(Pkcs11Objects, ClassReadsTheSameInFourOrEightBytes) {
    // 4 makes the fake answer CKA_CLASS in four bytes; 0 keeps the full CK_ULONG, as the raw size
    // check below shows. readObjectClass must give the same class either way, and cls starts at
    // 0xFFFF so a value left untouched shows up.
    for (unsigned long bytes : {4ul, 0ul}) {
        c_->classBytes = bytes;
        for (CK_OBJECT_HANDLE h : {1ul, 2ul, 3ul}) {
            CK_OBJECT_CLASS cls = 0xFFFF;
            ASSERT_EQ(readObjectClass(f(), 1, h, cls), CKR_OK) << bytes << " bytes, object " << h;
            EXPECT_EQ(cls, c_->objectClass[h - 1]) << bytes << " bytes, object " << h;
        }
        std::vector<uint8_t> raw;
        ASSERT_EQ(readAttribute(f(), 1, 1, CKA_CLASS, raw), CKR_OK);
        EXPECT_EQ(raw.size(), bytes == 4 ? 4u : sizeof(CK_ULONG));
    }
}

// readAttribute sizes the buffer to the length the module reports and passes the module's error
// codes back unchanged, both for CKA_VALUE and for handle 9.
TEST_F(Pkcs11Objects, AttributeReadsTakeTheModulesLengthAndFailClearly) {
    std::vector<uint8_t> value;
    ASSERT_EQ(readAttribute(f(), 1, 2, CKA_LABEL, value), CKR_OK);
    EXPECT_EQ(std::string(value.begin(), value.end()), "Obj2");
    // The container name carries its NUL, as stored.
    ASSERT_EQ(readAttribute(f(), 1, 2, CKA_VENDOR_CONTAINER_NAME, value), CKR_OK);
    EXPECT_EQ(value.size(), 5u);
    EXPECT_EQ(readAttribute(f(), 1, 2, CKA_VALUE, value), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(readAttribute(f(), 1, 9, CKA_LABEL, value), CKR_OBJECT_HANDLE_INVALID);

    // Both entries start with no buffer and zero length; readAttributes returns one value per
    // entry, in template order.
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
    std::vector<std::vector<uint8_t>> values;
    ASSERT_EQ(readAttributes(f(), 1, 3, tmpl, values), CKR_OK);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(std::string(values[0].begin(), values[0].end()), "Obj3");
    EXPECT_EQ(values[1].size(), 4u);
}

// findObjects returns the handles in order and calls C_FindObjectsFinal once per search, whatever
// C_FindObjects returned.
TEST_F(Pkcs11Objects, SearchAlwaysEndsWithFinal) {
    const unsigned long finals = c_->findFinalCalls;
    EXPECT_EQ(findObjects(f(), 1), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3}));
    EXPECT_EQ(c_->findFinalCalls, finals + 1);

    // A failing C_FindObjects ends the search all the same.
    c_->findResult = CKR_DEVICE_ERROR;
    EXPECT_TRUE(findObjects(f(), 1).empty());
    EXPECT_EQ(c_->findFinalCalls, finals + 2);

    // Leaving a search early (an early return, an exception) ends it too.
    c_->findResult = CKR_OK;
    {
        FindGuard search(f(), 1);
        // A null template with count 0 matches every object. The guard goes out of scope with
        // handles still unread, and its destructor still ends the search.
        ASSERT_EQ(search.begin(nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_TRUE(search.next(h));
        EXPECT_EQ(h, 1u);
    }
    EXPECT_EQ(c_->findFinalCalls, finals + 3);
}

// Bytes 0 and 2 of the record are set to 9 so that reading the wrong byte shows: byte 1 holds the
// SO count and byte 3 the user count. readPinTries fails on an error result, on a null aux table
// and on a slot ID of 1 << 40.
TEST_F(Pkcs11Objects, PinTriesReadBytesOneAndThree) {
    c_->triesResult = CKR_OK;
    c_->triesRecord[0] = 9;
    c_->triesRecord[1] = 7;
    c_->triesRecord[2] = 9;
    c_->triesRecord[3] = 2;
    PinTries tries;
    ASSERT_TRUE(readPinTries(loader_.auxTable(), 1, tries));
    EXPECT_EQ(tries.so, 7);
    EXPECT_EQ(tries.user, 2);
    c_->triesResult = CKR_DEVICE_ERROR;
    EXPECT_FALSE(readPinTries(loader_.auxTable(), 1, tries));
    EXPECT_FALSE(readPinTries(nullptr, 1, tries));
    EXPECT_FALSE(readPinTries(loader_.auxTable(), CK_SLOT_ID(1) << 40, tries));
}

} // namespace
