// What only this token does around keys and the library's start: key-pair
// events for the daemon, session objects kept out of the shared state, and
// a start that touches no file before C_Initialize.
#include <filesystem>
#include <fstream>
#include <thread>

#include "vtoken_test.h"

namespace cv5test {
namespace {

class ModuleKeys : public ModuleTest {
protected:
    // Events of the aux wait, up to and including the first with code last.
    std::vector<uint32_t> eventsUntil(uint32_t last) {
        std::vector<uint32_t> codes;
        for (int i = 0; i < 20; ++i) {
            CK_SLOT_ID slot = 0;
            uint32_t code = 0, param = 0;
            EXPECT_EQ(aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr), CKR_OK);
            EXPECT_EQ(slot, 1u);
            codes.push_back(code);
            if (code == last)
                break;
        }
        return codes;
    }
    CK_RV generate(CK_SESSION_HANDLE s, CK_ULONG bits, bool token, CK_OBJECT_HANDLE* pub,
                   CK_OBJECT_HANDLE* priv) {
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &onToken, 1}};
        CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &onToken, 1}};
        return f()->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 1, pub, priv);
    }
};

TEST_F(ModuleKeys, KeyPairGenerationIsAnnouncedToTheDaemon) {
    createToken("KEYS-1", 1);
    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(s, 1024, true, &pub, &priv), CKR_OK);
    // Begin, the two new objects (no saving notices of their own), done.
    EXPECT_EQ(eventsUntil(CV5_EVENT_KEYGEN_DONE),
              (std::vector<uint32_t>{CV5_EVENT_KEYGEN_BEGIN, CV5_EVENT_OBJECT_CREATED,
                                     CV5_EVENT_OBJECT_CREATED, CV5_EVENT_KEYGEN_DONE}));
    // Session keys stay in this process but are still a key pair made on the token.
    ASSERT_EQ(generate(s, 1024, false, &pub, &priv), CKR_OK);
    EXPECT_EQ(eventsUntil(CV5_EVENT_KEYGEN_DONE),
              (std::vector<uint32_t>{CV5_EVENT_KEYGEN_BEGIN, CV5_EVENT_KEYGEN_DONE}));
}

TEST_F(ModuleKeys, EcKeyPairGenerationIsAnnouncedToo) {
    createToken("KEYS-EC", 1);
    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {{CKA_EC_PARAMS, p256, sizeof p256}, {CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(f()->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 1, &pub, &priv), CKR_OK);
    EXPECT_EQ(eventsUntil(CV5_EVENT_KEYGEN_DONE),
              (std::vector<uint32_t>{CV5_EVENT_KEYGEN_BEGIN, CV5_EVENT_OBJECT_CREATED,
                                     CV5_EVENT_OBJECT_CREATED, CV5_EVENT_KEYGEN_DONE}));
}

TEST_F(ModuleKeys, AFailedGenerationIsAnnouncedAndStoresNothing) {
    createToken("KEYS-2", 1);
    ASSERT_EQ(run({"set", "--serial", "KEYS-2", "--memory", "1500"}).exitCode, 0);
    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(generate(s, 2048, true, &pub, &priv), CKR_DEVICE_MEMORY);
    EXPECT_EQ(eventsUntil(CV5_EVENT_KEYGEN_FAILED),
              (std::vector<uint32_t>{CV5_EVENT_KEYGEN_BEGIN, CV5_EVENT_KEYGEN_FAILED}));
    // Neither half of the pair was kept.
    EXPECT_TRUE(findAll(f(), s, {}).empty());
}

TEST_F(ModuleKeys, SessionObjectsNeverReachTheSharedState) {
    createToken("KEYS-3", 1);
    load();
    CK_SESSION_HANDLE s = openSession(f(), 1, false);
    CK_OBJECT_CLASS cls = CKO_DATA;
    char label[] = "only-in-this-process";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f()->C_CreateObject(s, t, 2, &h), CKR_OK);
    auto listing = run({"objects", "--serial", "KEYS-3"});
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    EXPECT_EQ(listing.output.find("only-in-this-process"), std::string::npos) << listing.output;
    // A token object made from it does.
    CK_SESSION_HANDLE rw = openSession(f(), 1);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE toToken{CKA_TOKEN, &yes, 1};
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(f()->C_CopyObject(rw, h, &toToken, 1, &copy), CKR_OK);
    listing = run({"objects", "--serial", "KEYS-3"});
    EXPECT_NE(listing.output.find("only-in-this-process"), std::string::npos) << listing.output;
    // Handles of session objects never meet the token's.
    EXPECT_NE(copy, h);
}

TEST_F(ModuleKeys, TheFunctionListAloneCreatesNoFiles) {
    const auto dir = tempDir().path() / "not-yet";
    ASSERT_EQ(setenv("CV5_VTOKEN_DIR", dir.c_str(), 1), 0);
    {
        P11 module(modulePath()); // C_GetFunctionList and E_GetAuxFunctionList
        ASSERT_TRUE(module.ok()) << module.error;
        EXPECT_FALSE(std::filesystem::exists(dir));
        ASSERT_EQ(module.f->C_Initialize(nullptr), CKR_OK);
        EXPECT_TRUE(std::filesystem::exists(dir));
        module.f->C_Finalize(nullptr);
    }
    // A state folder that cannot be used is a general error, the only one C_Initialize may give.
    const auto file = tempDir().path() / "a-file";
    std::ofstream(file) << "not a folder";
    ASSERT_EQ(setenv("CV5_VTOKEN_DIR", file.c_str(), 1), 0);
    P11 module(modulePath());
    ASSERT_TRUE(module.ok()) << module.error;
    EXPECT_EQ(module.f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    ASSERT_EQ(setenv("CV5_VTOKEN_DIR", stateDir().c_str(), 1), 0);
}

TEST_F(ModuleKeys, FinalizeReleasesAWaiterAndTheModuleStartsAgain) {
    createToken("KEYS-4", 1);
    load();
    std::thread waiter([&] {
        CK_SLOT_ID slot = 0;
        uint32_t code = 0, param = 0;
        EXPECT_EQ(aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(f()->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
    waiter.join();
    CK_TOKEN_INFO info;
    EXPECT_EQ(f()->C_GetTokenInfo(1, &info), CKR_OK);
}

} // namespace
} // namespace cv5test
