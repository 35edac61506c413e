/*
 * Checks that the PKCS#11 headers lay out the function list, the core structures and the vendor
 * additions as a client on this platform expects. A hand-written table pairs each function name
 * with its offset inside CK_FUNCTION_LIST. The first test walks that table and requires each
 * pointer to follow the previous one directly. The other tests pin the sizes and offsets of
 * CK_ATTRIBUTE, CK_TOKEN_INFO and CK_SLOT_INFO, the vendor attribute codes and the aux table
 * layout.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"

namespace {

// name is kept only for the failure message; offset is where the named member sits in
// CK_FUNCTION_LIST.
struct Slot {
    const char* name;
    size_t offset;
};

// Stringizes the member name and takes its offsetof, so a misspelt or missing member stops the
// build instead of failing at run time.
#define CV5_SLOT(name)                                                                                       \
    Slot {                                                                                                   \
#name, offsetof(CK_FUNCTION_LIST, name)                                                              \
    }

// The order printed in the PKCS#11 v2 standard, written out by hand so that a
// reordering of the list in our header is caught.
const std::vector<Slot> kStandardOrder = {
    CV5_SLOT(C_Initialize),
    CV5_SLOT(C_Finalize),
    CV5_SLOT(C_GetInfo),
    CV5_SLOT(C_GetFunctionList),
    CV5_SLOT(C_GetSlotList),
    CV5_SLOT(C_GetSlotInfo),
    CV5_SLOT(C_GetTokenInfo),
    CV5_SLOT(C_GetMechanismList),
    CV5_SLOT(C_GetMechanismInfo),
    CV5_SLOT(C_InitToken),
    CV5_SLOT(C_InitPIN),
    CV5_SLOT(C_SetPIN),
    CV5_SLOT(C_OpenSession),
    CV5_SLOT(C_CloseSession),
    CV5_SLOT(C_CloseAllSessions),
    CV5_SLOT(C_GetSessionInfo),
    CV5_SLOT(C_GetOperationState),
    CV5_SLOT(C_SetOperationState),
    CV5_SLOT(C_Login),
    CV5_SLOT(C_Logout),
    CV5_SLOT(C_CreateObject),
    CV5_SLOT(C_CopyObject),
    CV5_SLOT(C_DestroyObject),
    CV5_SLOT(C_GetObjectSize),
    CV5_SLOT(C_GetAttributeValue),
    CV5_SLOT(C_SetAttributeValue),
    CV5_SLOT(C_FindObjectsInit),
    CV5_SLOT(C_FindObjects),
    CV5_SLOT(C_FindObjectsFinal),
    CV5_SLOT(C_EncryptInit),
    CV5_SLOT(C_Encrypt),
    CV5_SLOT(C_EncryptUpdate),
    CV5_SLOT(C_EncryptFinal),
    CV5_SLOT(C_DecryptInit),
    CV5_SLOT(C_Decrypt),
    CV5_SLOT(C_DecryptUpdate),
    CV5_SLOT(C_DecryptFinal),
    CV5_SLOT(C_DigestInit),
    CV5_SLOT(C_Digest),
    CV5_SLOT(C_DigestUpdate),
    CV5_SLOT(C_DigestKey),
    CV5_SLOT(C_DigestFinal),
    CV5_SLOT(C_SignInit),
    CV5_SLOT(C_Sign),
    CV5_SLOT(C_SignUpdate),
    CV5_SLOT(C_SignFinal),
    CV5_SLOT(C_SignRecoverInit),
    CV5_SLOT(C_SignRecover),
    CV5_SLOT(C_VerifyInit),
    CV5_SLOT(C_Verify),
    CV5_SLOT(C_VerifyUpdate),
    CV5_SLOT(C_VerifyFinal),
    CV5_SLOT(C_VerifyRecoverInit),
    CV5_SLOT(C_VerifyRecover),
    CV5_SLOT(C_DigestEncryptUpdate),
    CV5_SLOT(C_DecryptDigestUpdate),
    CV5_SLOT(C_SignEncryptUpdate),
    CV5_SLOT(C_DecryptVerifyUpdate),
    CV5_SLOT(C_GenerateKey),
    CV5_SLOT(C_GenerateKeyPair),
    CV5_SLOT(C_WrapKey),
    CV5_SLOT(C_UnwrapKey),
    CV5_SLOT(C_DeriveKey),
    CV5_SLOT(C_SeedRandom),
    CV5_SLOT(C_GenerateRandom),
    CV5_SLOT(C_GetFunctionStatus),
    CV5_SLOT(C_CancelFunction),
    CV5_SLOT(C_WaitForSlotEvent),
};

// Counting from C_Initialize, which must sit past the leading CK_VERSION, each of the 68 entries
// must be exactly one pointer after the last, and the structure must end right after the final
// one. With 8-byte pointers and C_Initialize at 8, C_WaitForSlotEvent must be at 8 + 67 × 8 = 544
// and the size must be 552.
TEST(FunctionList, FollowsTheStandardOrderWithoutGaps) {
    ASSERT_EQ(kStandardOrder.size(), 68u);
    size_t expected = offsetof(CK_FUNCTION_LIST, C_Initialize);
    EXPECT_GE(expected, sizeof(CK_VERSION));
    for (const Slot& s : kStandardOrder) {
        EXPECT_EQ(s.offset, expected) << s.name;
        expected += sizeof(void*);
    }
    EXPECT_EQ(sizeof(CK_FUNCTION_LIST), expected);
}

TEST(FunctionList, NativeAbiOnLinux) {
    // Natural packing and unsigned long, as every PKCS#11 client on this platform expects.
    EXPECT_EQ(sizeof(CK_ULONG), sizeof(unsigned long));
    // The pointer follows the CK_ULONG type field with no padding between them.
    EXPECT_EQ(offsetof(CK_ATTRIBUTE, pValue), sizeof(CK_ULONG));
    // Four fixed-width text fields come before flags: 32 + 32 + 16 + 16 bytes.
    EXPECT_EQ(offsetof(CK_TOKEN_INFO, flags), 96u);
    // 64 and 32 bytes of text, the flags, two 2-byte versions, then tail padding up to CK_ULONG
    // alignment. That is 112 bytes with an 8-byte CK_ULONG and 104 with a 4-byte one.
    EXPECT_EQ(sizeof(CK_SLOT_INFO), 64u + 32u + sizeof(CK_ULONG) + 4u + (sizeof(CK_ULONG) - 4u));
}

TEST(VendorDefinitions, AttributeTypesAndAuxTable) {
    EXPECT_EQ(CKA_VENDOR_CONTAINER_NAME, 0x80455053UL);
    EXPECT_EQ(CKA_VENDOR_FRIENDLY_NAME, 0x80455055UL);
    // The aux table's first pointer lines up with C_Initialize, so both tables have a header of
    // the same size, and waitForTokenEvent is the fourth pointer slot.
    EXPECT_EQ(offsetof(CV5_AUX_FUNCTION_LIST, reserved0), offsetof(CK_FUNCTION_LIST, C_Initialize));
    EXPECT_EQ(offsetof(CV5_AUX_FUNCTION_LIST, waitForTokenEvent) - offsetof(CV5_AUX_FUNCTION_LIST, reserved0),
              3 * sizeof(void*));
}

} // namespace
