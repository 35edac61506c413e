// libcv5bridge.so in front of SoftHSM2: forwarding with the bridge's slot ids, the vendor attributes as
// views of standard ones, the aux table and the events of tokens changed from here and from elsewhere.
#include "bridge_fixture.h"

#include <fstream>
#include <vector>

#include <openssl/x509.h>

#include "cert_factory.h"
#include "pkcs11/session_guard.h"

using namespace bridgetest;
using cv5::pkcs11::SessionGuard;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the certificate's subject name re-encoded as DER, or an empty vector when the DER does
// not parse. createCertificate puts it into CKA_SUBJECT.
Bytes subjectOf(const Bytes& der) {
    const unsigned char* p = der.data();
    // d2i_X509 advances the pointer it is given, so a copy of der.data() is passed.
    cv5test::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    unsigned char* out = nullptr;
    // Called with a null out, i2d_X509_NAME allocates the buffer itself. OPENSSL_free releases it.
    const int n = cert ? i2d_X509_NAME(X509_get_subject_name(cert.get()), &out) : -1;
    Bytes subject = n > 0 ? Bytes(out, out + n) : Bytes();
    OPENSSL_free(out);
    return subject;
}

class BridgeOnSoftHsm : public BridgeFixture {
protected:
    // The base SetUp can skip or fail fatally. The module is loaded only when it did neither.
    void SetUp() override {
        BridgeFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        load();
    }

    // Asks for the count first, then the ids. It then shrinks the vector to the count the second
    // call reports.
    std::vector<CK_SLOT_ID> slots(bool present = true) {
        CK_ULONG n = 0;
        EXPECT_EQ(f()->C_GetSlotList(present, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> ids(n);
        EXPECT_EQ(f()->C_GetSlotList(present, ids.data(), &n), CKR_OK);
        ids.resize(n);
        return ids;
    }
    std::string label(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        if (f()->C_GetTokenInfo(slot, &info) != CKR_OK)
            return "?";
        // The label field is fixed-length and blank-padded, and the trailing blanks are cut. For
        // an all-blank label, find_last_not_of gives npos, and npos + 1 wraps to 0, giving "".
        std::string s(reinterpret_cast<const char*>(info.label), sizeof info.label);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    CK_SLOT_ID slotOf(const std::string& tokenLabel) {
        for (CK_SLOT_ID s : slots())
            if (label(s) == tokenLabel)
                return s;
        // 0 means that no present slot carries the label. The bridge numbers its slots from 1.
        return 0;
    }
    SessionGuard userSession(CK_SLOT_ID slot) {
        auto [rv, session] = SessionGuard::open(f(), slot);
        EXPECT_EQ(rv, CKR_OK);
        CK_UTF8CHAR pin[] = "12345678";
        // The PIN is kUserPin, which SetUp's initToken used by default. Failures are recorded, but
        // the session is still returned.
        EXPECT_EQ(f()->C_Login(session.get(), CKU_USER, pin, 8), CKR_OK);
        // A structured binding is not moved implicitly on return, so std::move is needed to hand
        // over the guard.
        return std::move(session);
    }
    // Asks for the length, then reads into a buffer of that size. When given, result receives the
    // last call's code. On failure the vector is empty.
    Bytes read(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* result = nullptr) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = f()->C_GetAttributeValue(s, h, &a, 1);
        Bytes out;
        if (rv == CKR_OK) {
            out.resize(a.ulValueLen);
            a.pValue = out.data();
            rv = f()->C_GetAttributeValue(s, h, &a, 1);
        }
        if (result)
            *result = rv;
        return out;
    }
    std::vector<CK_OBJECT_HANDLE> findAll(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG n) {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(f()->C_FindObjectsInit(s, tmpl, n), CKR_OK);
        CK_OBJECT_HANDLE h[16];
        CK_ULONG got = 0;
        // Collects handles 16 at a time until a call fails or returns none.
        while (f()->C_FindObjects(s, h, 16, &got) == CKR_OK && got > 0)
            found.insert(found.end(), h, h + got);
        EXPECT_EQ(f()->C_FindObjectsFinal(s), CKR_OK);
        return found;
    }
    // Builds a token X.509 certificate template. Without result, any failure of C_CreateObject is
    // a test failure.
    CK_OBJECT_HANDLE createCertificate(CK_SESSION_HANDLE s, const Bytes& der, std::string id,
                                       std::string containerName, CK_RV* result = nullptr) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        Bytes subject = subjectOf(der);
        std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                          {CKA_SUBJECT, subject.data(), subject.size()},
                                          {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                          {CKA_TOKEN, &yes, 1},
                                          {CKA_VALUE, const_cast<std::uint8_t*>(der.data()), der.size()},
                                          {CKA_ID, id.data(), id.size()}};
        if (!containerName.empty())
            tmpl.push_back({CKA_VENDOR_CONTAINER_NAME, containerName.data(), containerName.size() + 1});
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        const CK_RV rv = f()->C_CreateObject(s, tmpl.data(), tmpl.size(), &h);
        if (result)
            *result = rv;
        else
            EXPECT_EQ(rv, CKR_OK);
        return h;
    }
};

TEST_F(BridgeOnSoftHsm, ShowsSmallSlotIdsAndForwardsTheTargetsAnswers) {
    const auto ids = slots();
    // The token and SoftHSM2's free slot, numbered from 1 in the target's order; the programs take the
    // last slot with a token, so the uninitialised one is listed first.
    EXPECT_EQ(ids, (std::vector<CK_SLOT_ID>{2, 1}));
    const CK_SLOT_ID slot = slotOf(kTokenLabel);
    // The token is in slot 1, although slots() lists slot 2 first.
    ASSERT_EQ(slot, 1u);
    CK_SLOT_INFO info{};
    ASSERT_EQ(f()->C_GetSlotInfo(slot, &info), CKR_OK);
    // Only the first 7 bytes of the blank-padded description are compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 7), "SoftHSM");
    auto [rv, session] = SessionGuard::open(f(), slot);
    ASSERT_EQ(rv, CKR_OK);
    CK_SESSION_INFO sessionInfo{};
    ASSERT_EQ(f()->C_GetSessionInfo(session.get(), &sessionInfo), CKR_OK);
    // The session reports the bridge's slot id.
    EXPECT_EQ(sessionInfo.slotID, slot);
    CK_UTF8CHAR wrong[] = "00000000";
    // SoftHSM2 checks the wrong PIN, and its answer comes back unchanged.
    EXPECT_EQ(f()->C_Login(session.get(), CKU_USER, wrong, 8), CKR_PIN_INCORRECT);
    // 99 is not one of the bridge's slot ids.
    EXPECT_EQ(f()->C_GetTokenInfo(99, reinterpret_cast<CK_TOKEN_INFO*>(&info)), CKR_SLOT_ID_INVALID);
    // The loader already initialised the module, so a second C_Initialize is refused.
    EXPECT_EQ(f()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST_F(BridgeOnSoftHsm, VendorAttributesAreViewsOfIdAndLabel) {
    const CK_SLOT_ID slot = slotOf(kTokenLabel);
    auto session = userSession(slot);
    const Bytes der = cv5test::makeCert({});
    const std::string name = "6B1C0E9A-0000-4000-8000-00000000AB01";
    // The programs write a container name and an ID of their own: the name decides the ID.
    const CK_OBJECT_HANDLE h = createCertificate(session.get(), der, "ID-OF-THE-IMPORT", name);
    Bytes nameWithNul(name.begin(), name.end());
    nameWithNul.push_back(0);
    // The container name reads back with its NUL, while CKA_ID holds the same 36 characters
    // without it.
    EXPECT_EQ(read(session.get(), h, CKA_VENDOR_CONTAINER_NAME), nameWithNul);
    EXPECT_EQ(read(session.get(), h, CKA_ID), Bytes(name.begin(), name.end()));

    // The friendly name is the label, both ways.
    const Bytes me = {'M', 0, 0xE9, 0, 0, 0};
    CK_ATTRIBUTE set{CKA_VENDOR_FRIENDLY_NAME, const_cast<std::uint8_t*>(me.data()), me.size()};
    ASSERT_EQ(f()->C_SetAttributeValue(session.get(), h, &set, 1), CKR_OK);
    // é (U+00E9, 0xE9 0x00 in UTF-16LE) becomes 0xC3 0xA9 in the UTF-8 label, which has no
    // terminator: 3 bytes.
    EXPECT_EQ(read(session.get(), h, CKA_LABEL), (Bytes{'M', 0xC3, 0xA9}));
    EXPECT_EQ(read(session.get(), h, CKA_VENDOR_FRIENDLY_NAME), me);

    // Mixed with standard attributes in one call, lengths first, then values.
    CK_ATTRIBUTE three[] = {
        {CKA_VENDOR_CONTAINER_NAME, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
    // Null pValues ask for lengths only, for the vendor and the standard attributes alike.
    ASSERT_EQ(f()->C_GetAttributeValue(session.get(), h, three, 3), CKR_OK);
    EXPECT_EQ(three[0].ulValueLen, name.size() + 1);
    EXPECT_EQ(three[1].ulValueLen, 3u);
    EXPECT_EQ(three[2].ulValueLen, name.size());
    char small[4];
    CK_ATTRIBUTE tooSmall{CKA_VENDOR_CONTAINER_NAME, small, sizeof small};
    // A 4-byte buffer cannot hold the 37-byte name (36 characters plus NUL). The call fails, and
    // the length is set to CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(f()->C_GetAttributeValue(session.get(), h, &tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // Searches by container name, as the certificate register makes them.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byName[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_VENDOR_CONTAINER_NAME, nameWithNul.data(), nameWithNul.size()}};
    // The search with the NUL-terminated name finds exactly the one object.
    EXPECT_EQ(findAll(session.get(), byName, 2), std::vector<CK_OBJECT_HANDLE>{h});
    char otherId[] = "ANOTHER";
    CK_ATTRIBUTE conflicting[] = {byName[0], byName[1], {CKA_ID, otherId, sizeof otherId - 1}};
    // The extra CKA_ID disagrees with the name, so the search succeeds but finds nothing.
    EXPECT_TRUE(findAll(session.get(), conflicting, 3).empty());
    char spaced[] = "not a name";
    CK_ATTRIBUTE unstorable[] = {byName[0], {CKA_VENDOR_CONTAINER_NAME, spaced, sizeof spaced}};
    // A name that no CKA_ID can read as matches nothing, without the search failing.
    EXPECT_TRUE(findAll(session.get(), unstorable, 2).empty());

    // Stable across loads of the module: the name lives in the token's own CKA_ID.
    session.reset();
    loader_.unload();
    load();
    auto again = userSession(slotOf(kTokenLabel));
    // After reloading, the same name finds the object again through its stored CKA_ID.
    const auto found = findAll(again.get(), byName, 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(read(again.get(), found[0], CKA_VENDOR_CONTAINER_NAME), nameWithNul);
}

TEST_F(BridgeOnSoftHsm, AWriteTheTargetCannotStoreFailsWithItsOwnResult) {
    const CK_SLOT_ID slot = slotOf(kTokenLabel);
    auto session = userSession(slot);
    const Bytes der = cv5test::makeCert({});
    CK_RV rv = CKR_OK;
    // The blanks make the name unstorable, so the create fails with the bridge's own
    // CKR_ATTRIBUTE_VALUE_INVALID.
    createCertificate(session.get(), der, "X", "a name with blanks", &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);

    // An object the token keeps unchangeable: the target's refusal comes back as it is.
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char id[] = "fixed";
    // A token data object marked unmodifiable, with no CKA_ID.
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_MODIFIABLE, &no, 1}};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(f()->C_CreateObject(session.get(), data, 3, &h), CKR_OK);
    CK_ATTRIBUTE rename{CKA_VENDOR_CONTAINER_NAME, id, sizeof id};
    // A rename means writing CKA_ID to an object that does not allow changes.
    rv = f()->C_SetAttributeValue(session.get(), h, &rename, 1);
    EXPECT_NE(rv, CKR_OK);
    EXPECT_NE(rv, CKR_ATTRIBUTE_VALUE_INVALID); // SoftHSM2's own answer, not the bridge's
    // A data object has no CKA_ID, so it has no container name either.
    read(session.get(), h, CKA_VENDOR_CONTAINER_NAME, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(BridgeOnSoftHsm, AuxTableRenamesNothingAndCountsTriesFromFlags) {
    const CK_SLOT_ID slot = slotOf(kTokenLabel);
    ASSERT_NE(aux(), nullptr);
    // Renaming is refused, and the label below shows the token was left as it was.
    EXPECT_EQ(aux()->setTokenLabel(static_cast<std::uint32_t>(slot), 1, nullptr, 0, "New"),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(label(slot), kTokenLabel);

    CK_BYTE record[4] = {0, 0, 0, 0};
    // A fresh token with no PIN flags set reports 2 tries for each PIN.
    ASSERT_EQ(aux()->getPinTries(static_cast<std::uint32_t>(slot), record), CKR_OK);
    EXPECT_EQ(record[CV5_TRIES_SO_BYTE], 2);
    EXPECT_EQ(record[CV5_TRIES_USER_BYTE], 2);
    // An unknown slot id is refused in the aux table too.
    EXPECT_EQ(aux()->getPinTries(99, record), CKR_SLOT_ID_INVALID);
}

TEST_F(BridgeOnSoftHsm, EventsOfThisProcessAndOfOthers) {
    const CK_SLOT_ID slot = slotOf(kTokenLabel);
    const Bytes der = cv5test::makeCert({});
    CK_OBJECT_HANDLE mine = CK_INVALID_HANDLE;
    {
        auto session = userSession(slot);
        // No container name: the certificate carries only the CKA_ID "mine".
        mine = createCertificate(session.get(), der, "mine", "");
        // An object event's param is its handle, so it must equal the handle the create returned.
        EXPECT_TRUE(waitForEvent([&](CK_SLOT_ID s, std::uint32_t code, std::uint32_t param) {
            return s == slot && code == CV5_EVENT_OBJECT_CREATED && param == mine;
        }));
        ASSERT_EQ(f()->C_DestroyObject(session.get(), mine), CKR_OK);
        EXPECT_TRUE(waitForEvent([&](CK_SLOT_ID s, std::uint32_t code, std::uint32_t param) {
            return s == slot && code == CV5_EVENT_OBJECT_DESTROYED && param == mine;
        }));
    }

    // A certificate written by another process is found by the monitor's comparison.
    const auto file = temp_->path() / "other.der";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
    // The file holds the same DER. pkcs11-tool writes it as the user, from a separate process.
    ASSERT_TRUE(hsm_->writeCertificate(kTokenLabel, file.string(), "0a0b", "from pkcs11-tool"))
        << hsm_->lastOutput();
    CK_OBJECT_HANDLE theirs = CK_INVALID_HANDLE;
    // The lambda records each event's param before testing it, so theirs ends up holding the
    // matching creation's handle.
    ASSERT_TRUE(waitForEvent([&](CK_SLOT_ID s, std::uint32_t code, std::uint32_t param) {
        theirs = param;
        return s == slot && code == CV5_EVENT_OBJECT_CREATED;
    }));
    {
        // No login: the certificate is read in a public session.
        auto [rv, session] = SessionGuard::open(f(), slot);
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(read(session.get(), theirs, CKA_VALUE), der);
        // The CKA_ID bytes 0x0A 0x0B are not printable, so the name is '#' plus uppercase hex,
        // "#0A0B", with its NUL.
        EXPECT_EQ(read(session.get(), theirs, CKA_VENDOR_CONTAINER_NAME),
                  (Bytes{'#', '0', 'A', '0', 'B', 0}));
    }
    // Objects keep their handles between the caller's sessions: later polls report nothing new.
    EXPECT_FALSE(
        waitForEvent([](CK_SLOT_ID, std::uint32_t, std::uint32_t) { return true; }, std::chrono::seconds(2)));

    // A token deleted by another process is gone at once. Once no token is left, the bridge
    // re-initialises SoftHSM2 and shows a token that another process made.
    ASSERT_TRUE(hsm_->deleteToken(kTokenLabel)) << hsm_->lastOutput();
    // The removal is reported for the slot the deleted token occupied.
    EXPECT_TRUE(waitForEvent([&](CK_SLOT_ID s, std::uint32_t code, std::uint32_t) {
        return s == slot && code == CV5_EVENT_TOKEN_REMOVED;
    }));
    CK_SLOT_ID changed = 0;
    // The removal also reaches the standard slot-event queue, for the same slot.
    EXPECT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr), CKR_OK);
    EXPECT_EQ(changed, slot);

    ASSERT_TRUE(hsm_->initToken("Bridge B")) << hsm_->lastOutput();
    CK_SLOT_ID inserted = 0;
    // The new token's slot id may differ from the old one, so the lambda records it from the
    // insertion event.
    ASSERT_TRUE(waitForEvent([&](CK_SLOT_ID s, std::uint32_t code, std::uint32_t) {
        inserted = s;
        return code == CV5_EVENT_TOKEN_INSERTED;
    }));
    EXPECT_EQ(label(inserted), "Bridge B");
    EXPECT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr), CKR_OK);
    EXPECT_EQ(changed, inserted);
}

// Two threads block, one in the aux wait and one in C_WaitForSlotEvent. C_Finalize must wake both
// with CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(BridgeOnSoftHsm, FinalizeEndsEveryBlockingWait) {
    CK_RV auxRv = CKR_OK, slotRv = CKR_OK;
    std::thread auxWaiter([&] {
        CK_SLOT_ID slot = 0;
        std::uint32_t code = 0, param = 0;
        auxRv = aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr);
    });
    std::thread slotWaiter([&] {
        CK_SLOT_ID slot = 0;
        slotRv = f()->C_WaitForSlotEvent(0, &slot, nullptr);
    });
    // The 200 ms give both threads time to enter their waits. The sleep gives no guarantee that
    // they have.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
    auxWaiter.join();
    slotWaiter.join();
    // C_Finalize was called directly, so the loader is told to forget its initialisation before
    // TearDown unloads the module.
    loader_.forgetInitialisation();
    EXPECT_EQ(auxRv, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(slotRv, CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_ULONG n = 0;
    // After finalisation, ordinary calls are refused as well.
    EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Without a usable target the bridge refuses to start, and says which step failed.
TEST_F(BridgeFixture, RefusesAMissingRelativeOrSelfTarget) {
    // Four targets: none, a bare file name, the bridge itself and an absolute path that does not
    // exist. The library loads each time, and every refusal comes from C_Initialize as
    // CKR_GENERAL_ERROR.
    for (const std::string& target :
         {std::string(), std::string("libsofthsm2.so"), cv5test::SoftHsm::bridgePath(),
          (temp_->path() / "missing.so").string()}) {
        ASSERT_TRUE(cv5test::SoftHsm::chooseModules(cv5test::SoftHsm::bridgePath(), target));
        EXPECT_FALSE(loader_.load(cv5::pkcs11::chosenModuleName())) << target;
        EXPECT_EQ(loader_.error().step, cv5::pkcs11::LoadStep::Initialize) << target;
        EXPECT_EQ(loader_.error().rv, CKR_GENERAL_ERROR) << target;
    }
}

TEST_F(BridgeFixture, TheRegistryChoosesTheModuleOfBothPrograms) {
    // SetUp chose the bridge by its full path.
    EXPECT_EQ(cv5::pkcs11::chosenModuleName(), cv5test::SoftHsm::bridgePath());
    ASSERT_TRUE(cv5test::SoftHsm::chooseModules("libcv5bridge.so", cv5test::SoftHsm::kModule));
    EXPECT_EQ(cv5::pkcs11::chosenModuleName(), "libcv5bridge.so");
    ASSERT_TRUE(cv5test::SoftHsm::chooseModules("", ""));
    // With both values deleted, the name falls back to "libcv5csp11.so".
    EXPECT_EQ(cv5::pkcs11::chosenModuleName(), "libcv5csp11.so");
}

// OpenSC's module with no card reader: the bridge starts, shows no slot and ends cleanly.
TEST_F(BridgeFixture, OpenScWithoutReaderShowsNoSlot) {
    const char* opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    if (!std::filesystem::exists(opensc))
        GTEST_SKIP() << "OpenSC is not installed";
    ASSERT_TRUE(cv5test::SoftHsm::chooseModules(cv5test::SoftHsm::bridgePath(), opensc));
    load();
    // n starts at 1, so reading 0 shows that the call wrote the count.
    CK_ULONG n = 1;
    EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    CK_SLOT_ID slot = 0;
    // With no reader and no slot, there is no event to report.
    EXPECT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
    // As in the finalisation test, the direct C_Finalize is followed by forgetInitialisation
    // before TearDown unloads.
    loader_.forgetInitialisation();
}

} // namespace
