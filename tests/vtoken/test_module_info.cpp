// Library, slot and token information, and sessions on a pulled token.
#include <cstring>
#include <future>
#include <string>

#include <algorithm>

#include "vtoken_test.h"

namespace cv5test {
namespace {

// PKCS#11 text fields are fixed-length and not NUL-terminated, so exactly n bytes are copied.
std::string field(const CK_UTF8CHAR* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Right-pads with spaces to n bytes. s must be no longer than n, or the subtraction wraps and
// std::string throws length_error.
std::string padded(const std::string& s, size_t n) {
    return s + std::string(n - s.size(), ' ');
}

using ModuleInfo = ModuleTest;

TEST_F(ModuleInfo, FunctionListIsCompleteAndCallsBeforeInitializeAreRefused) {
    // The module is loaded without the fixture's load(), so C_Initialize has not run yet.
    p11 = std::make_unique<P11>(modulePath());
    ASSERT_TRUE(p11->ok()) << p11->error;
    EXPECT_EQ(f()->version.major, 2);
// CV5_PKCS11_FUNCTIONS expands CV5_CHECK once for each function with its name and parameters, so
// every entry in the list is checked to be non-null and named on failure.
#define CV5_CHECK(name, params) EXPECT_NE(reinterpret_cast<void*>(f()->name), nullptr) << #name;
    CV5_PKCS11_FUNCTIONS(CV5_CHECK)
#undef CV5_CHECK
    CK_INFO info;
    EXPECT_EQ(f()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f()->C_Initialize(nullptr), CKR_OK);
    // A second C_Initialize without a C_Finalize is refused. Likewise, a second C_Finalize below
    // finds the library already uninitialised.
    EXPECT_EQ(f()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_EQ(f()->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(field(info.manufacturerID, 32), padded("Quillant", 32));
    EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleInfo, SlotsAreNumberedFromOneAndDescribeTheirToken) {
    // With these two tokens the module reports two slots, and only slot 2 holds a token.
    createToken("CV5-0001", 2, kSoPin, kUserPin, "Demo token");
    createToken("CV5-0002", 0);
    load();
    CK_ULONG n = 0;
    // A null buffer only asks for the count. The second call fills the array and rewrites n.
    ASSERT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 2u);
    CK_SLOT_ID slots[2];
    ASSERT_EQ(f()->C_GetSlotList(CK_FALSE, slots, &n), CKR_OK);
    EXPECT_EQ(slots[0], 1u);
    EXPECT_EQ(slots[1], 2u);
    // CK_TRUE limits the list to slots with a token present, and n drops to 1.
    ASSERT_EQ(f()->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(slots[0], 2u);

    CK_SLOT_INFO si;
    ASSERT_EQ(f()->C_GetSlotInfo(2, &si), CKR_OK);
    EXPECT_EQ(field(si.slotDescription, 64), padded("Corvalin CV5 Virtual Reader 2", 64));
    EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
    ASSERT_EQ(f()->C_GetSlotInfo(1, &si), CKR_OK);
    EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
    // Slot ids outside 1..2, including 0, are invalid rather than empty.
    EXPECT_EQ(f()->C_GetSlotInfo(0, &si), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f()->C_GetSlotInfo(3, &si), CKR_SLOT_ID_INVALID);

    CK_TOKEN_INFO ti;
    EXPECT_EQ(f()->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
    ti = tokenInfo(2);
    EXPECT_EQ(field(ti.label, 32), padded("Demo token", 32));
    EXPECT_EQ(field(ti.manufacturerID, 32), padded("Quillant", 32));
    EXPECT_EQ(field(ti.model, 16), padded("CV5", 16));
    EXPECT_EQ(field(ti.serialNumber, 16), padded("CV5-0001", 16));
    EXPECT_EQ(ti.flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED),
              CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    EXPECT_FALSE(ti.flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED));
    // PINs must be 8 to 12 characters; C_InitToken below rejects a 5-character one.
    EXPECT_EQ(ti.ulMinPinLen, 8u);
    EXPECT_EQ(ti.ulMaxPinLen, 12u);
    EXPECT_EQ(ti.ulFreePublicMemory, ti.ulTotalPublicMemory);
    EXPECT_EQ(ti.ulSessionCount, 0u);

    // openSession opens read-write by default, which is why the read-write count is 1.
    CK_SESSION_HANDLE s = openSession(f(), 2);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(tokenInfo(2).ulSessionCount, 1u);
    EXPECT_EQ(tokenInfo(2).ulRwSessionCount, 1u);
}

TEST_F(ModuleInfo, SessionOnAPulledTokenAnswersDeviceRemoved) {
    createToken("CV5-0001", 1);
    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    ASSERT_NE(s, 0u);
    remove(1);
    CK_SESSION_INFO info;
    // Only the first call after the pull reports CKR_DEVICE_REMOVED. After that, the session is
    // gone and its handle is invalid.
    EXPECT_EQ(f()->C_GetSessionInfo(s, &info), CKR_DEVICE_REMOVED);
    EXPECT_EQ(f()->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(f()->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE s2 = 0;
    EXPECT_EQ(f()->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s2),
              CKR_TOKEN_NOT_PRESENT);

    // Put back: the old session stays gone, a new one works.
    insert("CV5-0001", 1);
    EXPECT_NE(openSession(f(), 1), 0u);
}

TEST_F(ModuleInfo, TheMechanismListIsTruthfulAndTheTokenHasARandomGenerator) {
    createToken("CV5-0001", 1);
    // Raising the token's RSA limit to 4096 is what the per-mechanism maximum is checked against
    // below.
    ASSERT_EQ(run({"set", "--serial", "CV5-0001", "--max-rsa-bits", "4096"}).exitCode, 0);
    load();
    CK_ULONG n = 0;
    ASSERT_EQ(f()->C_GetMechanismList(1, nullptr, &n), CKR_OK);
    ASSERT_GT(n, 1u);
    std::vector<CK_MECHANISM_TYPE> list(n);
    // A one-entry buffer is too small; the call still writes the needed count into small.
    CK_ULONG small = 1;
    EXPECT_EQ(f()->C_GetMechanismList(1, list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, n);
    ASSERT_EQ(f()->C_GetMechanismList(1, list.data(), &n), CKR_OK);
    for (CK_MECHANISM_TYPE m :
         {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS,
          CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA_1,
          CKM_SHA256, CKM_SHA384, CKM_SHA512})
        EXPECT_NE(std::find(list.begin(), list.end(), m), list.end()) << m;
    // Every listed mechanism has information; RSA ones the token's key-size range.
    const std::vector<CK_MECHANISM_TYPE> rsa = {
        CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS,           CKM_RSA_X_509,       CKM_RSA_PKCS_OAEP,
        CKM_RSA_PKCS_PSS,          CKM_SHA1_RSA_PKCS,      CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
        CKM_SHA512_RSA_PKCS,       CKM_SHA256_RSA_PKCS_PSS};
    for (CK_MECHANISM_TYPE m : list) {
        CK_MECHANISM_INFO mi{};
        ASSERT_EQ(f()->C_GetMechanismInfo(1, m, &mi), CKR_OK) << m;
        EXPECT_NE(mi.flags, 0u) << m;
        EXPECT_LE(mi.ulMinKeySize, mi.ulMaxKeySize) << m;
        if (std::find(rsa.begin(), rsa.end(), m) != rsa.end()) {
            // Every RSA mechanism shares one range: at least 512 bits, and the maximum set above.
            EXPECT_EQ(mi.ulMinKeySize, 512u) << m;
            EXPECT_EQ(mi.ulMaxKeySize, 4096u) << m;
        }
    }
    CK_MECHANISM_INFO mi{};
    ASSERT_EQ(f()->C_GetMechanismInfo(1, CKM_RSA_PKCS_OAEP, &mi), CKR_OK);
    EXPECT_EQ(mi.flags, CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP);
    EXPECT_EQ(f()->C_GetMechanismInfo(1, CKM_VENDOR_DEFINED + 1, &mi), CKR_MECHANISM_INVALID);
    // Slot 2 has no token here, so it answers token-not-present rather than an invalid slot.
    EXPECT_EQ(f()->C_GetMechanismInfo(2, CKM_RSA_PKCS, &mi), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(tokenInfo().flags & CKF_RNG);

    CK_SESSION_HANDLE s = openSession(f(), 1);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f()->C_SignRecoverInit(s, &m, 1), CKR_FUNCTION_NOT_SUPPORTED);
    // The legacy parallel-function calls answer CKR_FUNCTION_NOT_PARALLEL, as the standard
    // prescribes for a module without parallel functions.
    EXPECT_EQ(f()->C_GetFunctionStatus(s), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(f()->C_CancelFunction(s), CKR_FUNCTION_NOT_PARALLEL);
}

} // namespace
} // namespace cv5test

namespace cv5test {
namespace {

// The manager calls the module from its UI thread and its watcher thread at
// once, without locking callbacks.
TEST_F(ModuleInfo, TwoThreadsMayCallTheModuleAtOnce) {
    createToken("THREADS-1", 1);
    load();
    // Each thread counts its own failures and returns them, so all checks happen on the main
    // thread after both finish. The watcher polls events without blocking and reads token info.
    // The other thread opens a session, expects no token objects and closes it.
    auto worker = [&](bool watcher) {
        int failures = 0;
        for (int i = 0; i < 300; ++i) {
            if (watcher) {
                CK_SLOT_ID slot;
                CK_RV rv = f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
                CK_TOKEN_INFO info;
                // CKR_NO_EVENT is an acceptable answer when no slot changed. Each bool adds 0 or
                // 1.
                failures += (rv != CKR_OK && rv != CKR_NO_EVENT) + (f()->C_GetTokenInfo(1, &info) != CKR_OK);
            } else {
                CK_SESSION_HANDLE s = openSession(f(), 1);
                CK_BBOOL yes = CK_TRUE;
                failures += (s == 0) + (findAll(f(), s, {{CKA_TOKEN, &yes, 1}}).size() != 0);
                failures += f()->C_CloseSession(s) != CKR_OK;
            }
        }
        return failures;
    };
    // std::launch::async forces a separate thread, so the two workers really overlap.
    auto watcher = std::async(std::launch::async, worker, true);
    EXPECT_EQ(worker(false), 0);
    EXPECT_EQ(watcher.get(), 0);
}

TEST_F(ModuleInfo, ABlankTokenTakesItsSoPinAtItsFirstInitialisation) {
    // Created without PINs, the token starts uninitialised.
    auto r = run({"create", "--serial", "BLANK-1", "--slot", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    load();
    EXPECT_FALSE(tokenInfo().flags & CKF_TOKEN_INITIALIZED);
    CK_UTF8CHAR label[32];
    // The label is 32 bytes of spaces: a blank, space-padded label.
    std::memset(label, ' ', sizeof label);
    auto pin = [](const std::string& p) {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p.data()));
    };
    EXPECT_EQ(f()->C_InitToken(1, pin("short"), 5, label), CKR_PIN_LEN_RANGE);
    ASSERT_EQ(f()->C_InitToken(1, pin(kSoPin), kSoPin.size(), label), CKR_OK);
    EXPECT_TRUE(tokenInfo().flags & CKF_TOKEN_INITIALIZED);
    // Once the first C_InitToken has fixed the SO PIN, a different 12-character PIN, valid in
    // length, is rejected as incorrect.
    EXPECT_EQ(f()->C_InitToken(1, pin("other-so-pin"), 12, label), CKR_PIN_INCORRECT);
    CK_SESSION_HANDLE s = openSession(f(), 1);
    EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
}

} // namespace
} // namespace cv5test
