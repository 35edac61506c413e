// The standard's general rules, the same checks for every module: arguments,
// library, session and login states, object rules, the output-size protocol
// and the state of cryptographic operations.
#include <gmock/gmock.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "conformance.h"

namespace cv5test {
namespace {

using ::testing::AnyOf;

// out starts at the largest digest size and is cut to the real length, e.g. 32 bytes for "SHA256".
Bytes sha(const char* name, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

// The bytes of s without a terminating NUL, for comparing with attribute values.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// --- Library, slots and mechanisms -----------------------------------------

TEST_P(Conformance, InitializeAndFinalizeKeepTheirArgumentRules) {
    // SetUp has already initialised the module, so a second C_Initialize is refused.
    EXPECT_EQ(f()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    int reserved = 0;
    // A non-null reserved argument is refused and the module stays initialised, so the next call
    // succeeds.
    EXPECT_EQ(f()->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f()->C_Finalize(nullptr), CKR_OK);
    // Once finalised, the library answers not initialised until C_Initialize runs again.
    EXPECT_EQ(f()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_INFO info;
    EXPECT_EQ(f()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_ULONG n = 0;
    EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);

    // pReserved must be null in the initialise arguments.
    CK_C_INITIALIZE_ARGS args{};
    args.pReserved = &reserved;
    EXPECT_EQ(f()->C_Initialize(&args), CKR_ARGUMENTS_BAD);
    args = {};
    // The four mutex callbacks must be given all together or not at all; a lambda without captures
    // converts to the callback's function pointer type.
    args.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; }; // only one of the four
    EXPECT_EQ(f()->C_Initialize(&args), CKR_ARGUMENTS_BAD);
    args = {};
    // No callbacks with CKF_OS_LOCKING_OK is accepted, and leaves the module initialised for
    // TearDown's C_Finalize.
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f()->C_Initialize(&args), CKR_OK);
    EXPECT_EQ(f()->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f()->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
}

TEST_P(Conformance, SlotAndTokenQueriesKeepTheSizeProtocol) {
    CK_ULONG n = 0;
    // A null count pointer is an argument error even in a size query.
    EXPECT_EQ(f()->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f()->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_GE(n, 1u);
    std::vector<CK_SLOT_ID> slots(n);
    CK_ULONG small = 0;
    // A buffer too small for n entries is refused and the needed count written back: with small at
    // 0 and one slot, small comes back as 1.
    EXPECT_EQ(f()->C_GetSlotList(CK_TRUE, slots.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, n);
    ASSERT_EQ(f()->C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);

    CK_SLOT_INFO si;
    CK_TOKEN_INFO ti;
    EXPECT_EQ(f()->C_GetSlotInfo(slot(), nullptr), CKR_ARGUMENTS_BAD);
    // An unknown slot id is refused by both queries.
    EXPECT_EQ(f()->C_GetSlotInfo(0xDEAD, &si), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f()->C_GetTokenInfo(0xDEAD, &ti), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f()->C_GetTokenInfo(slot(), nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f()->C_GetSlotInfo(slot(), &si), CKR_OK);
    // The prepared token must be present, initialised, have a user PIN and a random number
    // generator.
    EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
    ASSERT_EQ(f()->C_GetTokenInfo(slot(), &ti), CKR_OK);
    EXPECT_TRUE(ti.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(ti.flags & CKF_USER_PIN_INITIALIZED);
    EXPECT_TRUE(ti.flags & CKF_RNG);
}

TEST_P(Conformance, EveryListedMechanismHasInformation) {
    CK_ULONG n = 0;
    // A null count is refused before the slot is checked.
    EXPECT_EQ(f()->C_GetMechanismList(slot(), nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f()->C_GetMechanismList(0xDEAD, nullptr, &n), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(f()->C_GetMechanismList(slot(), nullptr, &n), CKR_OK);
    ASSERT_GT(n, 0u);
    std::vector<CK_MECHANISM_TYPE> list(n);
    CK_ULONG small = 1;
    // small starts at 1, so this expects more than one mechanism; it must come back as the full
    // count n.
    EXPECT_EQ(f()->C_GetMechanismList(slot(), list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, n);
    ASSERT_EQ(f()->C_GetMechanismList(slot(), list.data(), &n), CKR_OK);
    // Each listed mechanism must answer C_GetMechanismInfo, with its minimum key size not above
    // its maximum.
    for (CK_MECHANISM_TYPE m : list) {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(f()->C_GetMechanismInfo(slot(), m, &info), CKR_OK) << std::hex << m;
        EXPECT_LE(info.ulMinKeySize, info.ulMaxKeySize) << std::hex << m;
    }
    CK_MECHANISM_INFO info{};
    // A vendor-defined type the module does not list is refused.
    EXPECT_EQ(f()->C_GetMechanismInfo(slot(), CKM_VENDOR_DEFINED + 0x1234, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f()->C_GetMechanismInfo(slot(), CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
    // SHA-256 with PKCS#1 must support both signing and verifying; the signature tests below rely
    // on it.
    ASSERT_EQ(f()->C_GetMechanismInfo(slot(), CKM_SHA256_RSA_PKCS, &info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_SIGN);
    EXPECT_TRUE(info.flags & CKF_VERIFY);
}

// --- Sessions and login ------------------------------------------------------

TEST_P(Conformance, SessionsKeepTheirArgumentAndStateRules) {
    CK_SESSION_HANDLE s = 0;
    // Without CKF_SERIAL_SESSION the open is refused with CKR_SESSION_PARALLEL_NOT_SUPPORTED.
    EXPECT_EQ(f()->C_OpenSession(slot(), 0, nullptr, nullptr, &s), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_OpenSession(slot(), CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f()->C_OpenSession(0xDEAD, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_SLOT_ID_INVALID);

    // A read-only and a read/write session, both starting in the public states.
    CK_SESSION_HANDLE ro = open(false), rw = open(true);
    CK_SESSION_INFO info;
    EXPECT_EQ(f()->C_GetSessionInfo(ro, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f()->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(info.slotID, slot());
    ASSERT_EQ(f()->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_TRUE(info.flags & CKF_RW_SESSION);

    // A login holds for every session of the application.
    ASSERT_EQ(login(rw), CKR_OK);
    // The login made through rw changes ro's state as well.
    ASSERT_EQ(f()->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    ASSERT_EQ(f()->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

    ASSERT_EQ(f()->C_CloseSession(ro), CKR_OK);
    // Closing a handle a second time fails, so the handle is gone.
    EXPECT_EQ(f()->C_CloseSession(ro), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f()->C_GetSessionInfo(ro, &info), CKR_SESSION_HANDLE_INVALID);
    // Closes rw as well, whose handle then becomes invalid.
    ASSERT_EQ(f()->C_CloseAllSessions(slot()), CKR_OK);
    EXPECT_EQ(f()->C_GetSessionInfo(rw, &info), CKR_SESSION_HANDLE_INVALID);
    // Closing the last session ends the login.
    CK_SESSION_HANDLE again = open(true);
    // The new session is public: closing all sessions logged the user out.
    ASSERT_EQ(f()->C_GetSessionInfo(again, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST_P(Conformance, LoginKeepsItsStateRules) {
    CK_SESSION_HANDLE rw = open(true);
    const std::string wrong = "99999999";
    // A wrong PIN, the unknown user type 77 and a logout without login are each refused.
    EXPECT_EQ(f()->C_Login(rw, CKU_USER, pinBytes(wrong), wrong.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(f()->C_Login(rw, 77, pinBytes(kUser), kUser.size()), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(f()->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(rw), CKR_OK);
    // A second login as the user, or as the SO while the user is in, is refused.
    EXPECT_EQ(login(rw), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(login(rw, CKU_SO), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    ASSERT_EQ(f()->C_Logout(rw), CKR_OK);

    // The SO works in read/write sessions only.
    CK_SESSION_HANDLE ro = open(false);
    // An open read-only session blocks the SO login; once it is closed the same login succeeds.
    EXPECT_EQ(login(rw, CKU_SO), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(f()->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(login(rw, CKU_SO), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    // While the SO is logged in, a read-only session cannot be opened.
    EXPECT_EQ(f()->C_OpenSession(slot(), CKF_SERIAL_SESSION, nullptr, nullptr, &s),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    CK_SESSION_INFO info;
    ASSERT_EQ(f()->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_SO_FUNCTIONS);
}

TEST_P(Conformance, FunctionsOfAnUnknownSessionAnswerSessionHandleInvalid) {
    // The other arguments are well formed, so the session handle is the only error each call
    // meets.
    const CK_SESSION_HANDLE bad = 0xBAD;
    CK_BYTE buf[8];
    CK_ULONG n = sizeof buf;
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    CK_OBJECT_HANDLE h;
    EXPECT_EQ(f()->C_Login(bad, CKU_USER, pinBytes(kUser), kUser.size()), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f()->C_FindObjectsInit(bad, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(f()->C_CreateObject(bad, &t, 1, &h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f()->C_DigestInit(bad, &m), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f()->C_Digest(bad, buf, 1, buf, &n), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f()->C_SignInit(bad, &m, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f()->C_GenerateRandom(bad, buf, sizeof buf), CKR_SESSION_HANDLE_INVALID);
    // For an unknown session either answer is accepted; for a real one the two legacy functions
    // must answer not parallel.
    EXPECT_THAT(f()->C_GetFunctionStatus(bad), AnyOf(CKR_SESSION_HANDLE_INVALID, CKR_FUNCTION_NOT_PARALLEL));
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(f()->C_GetFunctionStatus(s), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(f()->C_CancelFunction(s), CKR_FUNCTION_NOT_PARALLEL);
}

// --- Objects -------------------------------------------------------------------

TEST_P(Conformance, WhoMayCreateWhichObject) {
    struct Case {
        const char* name;
        bool rw, loggedIn, token, isPrivate;
        CK_RV expected;
    };
    // Rules traced by the table: a token object needs a read/write session, a private object needs
    // the user logged in, and a session object may be made in a read-only session.
    const Case cases[] = {
        {"public session object, read-only session", false, false, false, false, CKR_OK},
        {"public token object, read/write session without login", true, false, true, false, CKR_OK},
        {"public token object, read-only session", false, false, true, false, CKR_SESSION_READ_ONLY},
        {"private session object without login", false, false, false, true, CKR_USER_NOT_LOGGED_IN},
        {"private token object without login", true, false, true, true, CKR_USER_NOT_LOGGED_IN},
        {"private token object, read-only session of the user", false, true, true, true,
         CKR_SESSION_READ_ONLY},
        {"private token object of the user", true, true, true, true, CKR_OK},
        {"private session object of the user, read-only session", false, true, false, true, CKR_OK},
    };
    for (const auto& c : cases) {
        CK_SESSION_HANDLE s = open(c.rw);
        if (c.loggedIn) {
            ASSERT_EQ(login(s), CKR_OK) << c.name;
        }
        CK_OBJECT_HANDLE h = 0;
        // Each case makes a data object with the default label "data".
        EXPECT_EQ(createData(s, c.token, c.isPrivate, &h), c.expected) << c.name;
        if (c.expected == CKR_OK) {
            // Checks that the object was made where the case asked, on the token or in the
            // session.
            EXPECT_EQ(flag(s, h, CKA_TOKEN), c.token) << c.name;
            // A token object may only be destroyed through a read/write session, so the destroy is
            // limited to those cases.
            if (c.rw || !c.token) {
                EXPECT_EQ(f()->C_DestroyObject(s, h), CKR_OK) << c.name;
            }
        }
        // Closing all sessions also logs out, so each case starts in the public state.
        ASSERT_EQ(f()->C_CloseAllSessions(slot()), CKR_OK);
    }
}

TEST_P(Conformance, SessionObjectsLiveUntilTheirSessionCloses) {
    CK_SESSION_HANDLE a = open(false), b = open(false);
    CK_OBJECT_HANDLE h = 0;
    // Session a owns the object; b is another session of the same application.
    ASSERT_EQ(createData(a, false, false, &h, "temporary"), CKR_OK);
    // Seen, changed and found from every session of the application.
    char label[] = "renamed";
    CK_ATTRIBUTE set{CKA_LABEL, label, sizeof label - 1};
    // b may rename a's session object.
    EXPECT_EQ(f()->C_SetAttributeValue(b, h, &set, 1), CKR_OK);
    EXPECT_EQ(attr(b, h, CKA_LABEL), text("renamed"));
    CK_BBOOL no = CK_FALSE;
    // The search for non-token objects finds exactly this one, as the test made no other session
    // object.
    EXPECT_EQ(find(b, {{CKA_TOKEN, &no, 1}}), std::vector<CK_OBJECT_HANDLE>{h});
    // Closing the owning session destroys the object although b is still open.
    ASSERT_EQ(f()->C_CloseSession(a), CKR_OK);
    CK_RV rv = CKR_OK;
    attr(b, h, CKA_LABEL, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(find(b, {{CKA_TOKEN, &no, 1}}).empty());
}

TEST_P(Conformance, PrivateObjectsHideAfterLogout) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    CK_OBJECT_HANDLE tokenObj = 0, sessionObj = 0, publicObj = 0;
    // A private token object, a private session object and a public token object.
    ASSERT_EQ(createData(s, true, true, &tokenObj), CKR_OK);
    ASSERT_EQ(createData(s, false, true, &sessionObj), CKR_OK);
    ASSERT_EQ(createData(s, true, false, &publicObj), CKR_OK);
    // An empty template matches every visible object; three holds because the token is new for
    // each test.
    EXPECT_EQ(find(s, {}).size(), 3u);
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    // After the logout only the public object is visible.
    EXPECT_EQ(find(s, {}), std::vector<CK_OBJECT_HANDLE>{publicObj});
    CK_RV rv = CKR_OK;
    // The handle of the private token object is invalid while logged out, for reading and for
    // destroying.
    attr(s, tokenObj, CKA_LABEL, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f()->C_DestroyObject(s, tokenObj), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(login(s), CKR_OK);
    // Private session objects are destroyed by the logout; token objects stay
    // (old handles of private objects may stay invalid: search again).
    auto found = find(s, {});
    // Two remain, the private token object and the public one: the private session object is gone.
    ASSERT_EQ(found.size(), 2u);
    for (CK_OBJECT_HANDLE h : found)
        EXPECT_EQ(f()->C_DestroyObject(s, h), CKR_OK);
}

TEST_P(Conformance, CopyObjectMakesAnIndependentObject) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    CK_OBJECT_HANDLE original = 0, copy = 0, onToken = 0;
    ASSERT_EQ(createData(s, false, false, &original, "original"), CKR_OK);
    char label[] = "copy";
    CK_ATTRIBUTE relabel{CKA_LABEL, label, sizeof label - 1};
    // A null output pointer is refused.
    EXPECT_EQ(f()->C_CopyObject(s, original, &relabel, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f()->C_CopyObject(s, 0xBAD0, &relabel, 1, &copy), CKR_OBJECT_HANDLE_INVALID);
    // The template changes only the label; the value is carried over from the original.
    ASSERT_EQ(f()->C_CopyObject(s, original, &relabel, 1, &copy), CKR_OK);
    EXPECT_NE(copy, original);
    EXPECT_EQ(attr(s, copy, CKA_LABEL), text("copy"));
    EXPECT_EQ(attr(s, original, CKA_LABEL), text("original"));
    EXPECT_EQ(attr(s, copy, CKA_VALUE), attr(s, original, CKA_VALUE));
    // A session object copied onto the token.
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE toToken{CKA_TOKEN, &yes, 1};
    // A session object copied with CKA_TOKEN true becomes a token object; this needs the
    // read/write session opened above.
    ASSERT_EQ(f()->C_CopyObject(s, original, &toToken, 1, &onToken), CKR_OK);
    EXPECT_TRUE(flag(s, onToken, CKA_TOKEN));
    ASSERT_EQ(f()->C_DestroyObject(s, original), CKR_OK);
    // Destroying the original leaves the copy unchanged.
    EXPECT_EQ(attr(s, copy, CKA_LABEL), text("copy"));
    CK_OBJECT_CLASS other = CKO_CERTIFICATE;
    CK_ATTRIBUTE reclass{CKA_CLASS, &other, sizeof other};
    // CKA_CLASS cannot be changed through a copy template.
    EXPECT_EQ(f()->C_CopyObject(s, copy, &reclass, 1, &original), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_P(Conformance, AttributeReadsKeepTheSizeProtocol) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    auto pair = importKey(s);
    // 512 bytes, more than the 256-byte modulus needs.
    Bytes modulus(512);
    CK_BYTE tiny[1];
    // The public modulus, the sensitive private exponent, an unknown vendor type and the label
    // with a zero-length buffer.
    CK_ATTRIBUTE t[] = {{CKA_MODULUS, nullptr, 0},
                        {CKA_PRIVATE_EXPONENT, nullptr, 0},
                        {CKA_VENDOR_DEFINED + 0x777, nullptr, 0},
                        {CKA_LABEL, tiny, 0}};
    // Every entry is answered; the call reports the failure.
    EXPECT_THAT(f()->C_GetAttributeValue(s, pair.priv, t, 4),
                AnyOf(CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID));
    // A length-only entry gets its size, 256 bytes for a 2048-bit modulus; sensitive and unknown
    // entries get CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(t[0].ulValueLen, 256u);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // 10 bytes for a 256-byte modulus: refused, and the length is set to
    // CK_UNAVAILABLE_INFORMATION rather than the needed size.
    CK_ATTRIBUTE small{CKA_MODULUS, modulus.data(), 10};
    EXPECT_EQ(f()->C_GetAttributeValue(s, pair.priv, &small, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_RV rv = CKR_OK;
    for (CK_ATTRIBUTE_TYPE secret :
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        // importKey sets CKA_SENSITIVE, so every private and CRT part must be refused.
        attr(s, pair.priv, secret, &rv);
        EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE) << std::hex << secret;
    }
    EXPECT_EQ(f()->C_GetAttributeValue(s, pair.priv, nullptr, 1), CKR_ARGUMENTS_BAD);
    CK_ULONG size = 0;
    EXPECT_EQ(f()->C_GetObjectSize(s, 0xBAD0, &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_P(Conformance, KeysFromOutsideAreNeverAlwaysSensitiveGeneratedOnesAre) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    auto imported = importKey(s);
    // An imported key is sensitive now, but was not always so, was not marked never-extractable
    // and is not local.
    EXPECT_TRUE(flag(s, imported.priv, CKA_SENSITIVE));
    EXPECT_FALSE(flag(s, imported.priv, CKA_ALWAYS_SENSITIVE));
    EXPECT_FALSE(flag(s, imported.priv, CKA_NEVER_EXTRACTABLE));
    EXPECT_FALSE(flag(s, imported.priv, CKA_LOCAL));

    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Session objects (CKA_TOKEN false) with a 1024-bit modulus, removed when the session closes.
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &no, 1}};
    CK_ATTRIBUTE privT[] = {
        {CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}, {CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(f()->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 4, &pub, &priv), CKR_OK);
    // Generated with sensitive on and extractable off, the private key must be always sensitive
    // and never extractable, and both halves local.
    EXPECT_TRUE(flag(s, priv, CKA_ALWAYS_SENSITIVE));
    EXPECT_TRUE(flag(s, priv, CKA_NEVER_EXTRACTABLE));
    EXPECT_TRUE(flag(s, priv, CKA_LOCAL));
    EXPECT_TRUE(flag(s, pub, CKA_LOCAL));
    CK_ULONG mech = 0;
    Bytes m = attr(s, priv, CKA_KEY_GEN_MECHANISM);
    // CKA_KEY_GEN_MECHANISM holds a CK_ULONG, so the read must be exactly that size.
    ASSERT_EQ(m.size(), sizeof mech);
    std::memcpy(&mech, m.data(), sizeof mech);
    EXPECT_EQ(mech, CKM_RSA_PKCS_KEY_PAIR_GEN);
    CK_RV rv = CKR_OK;
    attr(s, priv, CKA_PRIVATE_EXPONENT, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    // A 1024-bit modulus is 128 bytes.
    EXPECT_EQ(attr(s, pub, CKA_MODULUS).size(), 128u);
}

TEST_P(Conformance, SearchesKeepTheirOperationState) {
    CK_SESSION_HANDLE s = open();
    CK_OBJECT_HANDLE h[4];
    CK_ULONG n = 0;
    // With no search running, both the search step and its end are refused.
    EXPECT_EQ(f()->C_FindObjects(s, h, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f()->C_FindObjectsFinal(s), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(f()->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    // A second init while a search runs is refused.
    EXPECT_EQ(f()->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
    // The null output is refused, but the search goes on: the final call next still succeeds.
    EXPECT_EQ(f()->C_FindObjects(s, nullptr, 4, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f()->C_FindObjectsFinal(s), CKR_OK);
    // A null template is allowed only with count 0.
    EXPECT_EQ(f()->C_FindObjectsInit(s, nullptr, 1), CKR_ARGUMENTS_BAD);
}

// --- Signatures ------------------------------------------------------------------

struct SignCase {
    // Name shown in failure messages.
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const char* hash; // OpenSSL's name of the hash (null: the input is signed as given)
    // PSS mechanisms take CK_RSA_PKCS_PSS_PARAMS; the others take no parameter.
    bool pss;
};

// Entries 1 (SHA-256 PKCS#1) and 4 (SHA-256 PSS) are reused by the raw signature test.
const SignCase kSignCases[] = {
    {"SHA-1 PKCS#1", CKM_SHA1_RSA_PKCS, "SHA1", false},
    {"SHA-256 PKCS#1", CKM_SHA256_RSA_PKCS, "SHA256", false},
    {"SHA-384 PKCS#1", CKM_SHA384_RSA_PKCS, "SHA384", false},
    {"SHA-512 PKCS#1", CKM_SHA512_RSA_PKCS, "SHA512", false},
    {"SHA-256 PSS", CKM_SHA256_RSA_PKCS_PSS, "SHA256", true},
    {"SHA-384 PSS", CKM_SHA384_RSA_PKCS_PSS, "SHA384", true},
    {"SHA-512 PSS", CKM_SHA512_RSA_PKCS_PSS, "SHA512", true},
};

// Any name other than the first three falls to SHA-512.
CK_MECHANISM_TYPE hashMechanism(const std::string& name) {
    return name == "SHA1"     ? CKM_SHA_1
           : name == "SHA256" ? CKM_SHA256
           : name == "SHA384" ? CKM_SHA384
                              : CKM_SHA512;
}
// MGF1 with the same hash, by the same rule as hashMechanism.
CK_RSA_PKCS_MGF_TYPE mgfOf(const std::string& name) {
    return name == "SHA1"     ? CKG_MGF1_SHA1
           : name == "SHA256" ? CKG_MGF1_SHA256
           : name == "SHA384" ? CKG_MGF1_SHA384
                              : CKG_MGF1_SHA512;
}

// Checks sig over data with the public half of the test key; for PSS the salt length is taken from
// the signature.
bool opensslVerifies(const SignCase& c, const Bytes& data, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok =
        EVP_DigestVerifyInit_ex(ctx, &pctx, c.hash, nullptr, nullptr, Conformance::testKey(), nullptr) == 1;
    if (ok && c.pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
    ok = ok && EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    // pctx belongs to ctx and is freed with it.
    EVP_MD_CTX_free(ctx);
    return ok;
}

TEST_P(Conformance, SignaturesVerifyHereAndWithOpenSsl) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    auto pair = importKey(s);
    const Bytes data = text("The quick brown fox jumps over the lazy dog, twice over.");
    for (const auto& c : kSignCases) {
        // The message hash and MGF1 use the same hash, and the salt is as long as the hash, e.g.
        // 32 bytes for SHA256; only PSS mechanisms get these parameters.
        CK_RSA_PKCS_PSS_PARAMS pss{hashMechanism(c.hash), mgfOf(c.hash),
                                   static_cast<CK_ULONG>(EVP_MD_get_size(EVP_get_digestbyname(c.hash)))};
        CK_MECHANISM m{c.mechanism, c.pss ? &pss : nullptr, c.pss ? sizeof pss : 0};
        // Single part.
        ASSERT_EQ(f()->C_SignInit(s, &m, pair.priv), CKR_OK) << c.name;
        Bytes sig(256);
        CK_ULONG n = sig.size();
        ASSERT_EQ(f()->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &n), CKR_OK)
            << c.name;
        // A 2048-bit key gives a 256-byte signature.
        ASSERT_EQ(n, 256u) << c.name;
        EXPECT_TRUE(opensslVerifies(c, data, sig)) << c.name;
        ASSERT_EQ(f()->C_VerifyInit(s, &m, pair.pub), CKR_OK) << c.name;
        EXPECT_EQ(f()->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), n), CKR_OK)
            << c.name;
        // Multi-part, in two pieces.
        ASSERT_EQ(f()->C_SignInit(s, &m, pair.priv), CKR_OK) << c.name;
        // The data is split after 10 bytes to check that the parts join to the same input.
        ASSERT_EQ(f()->C_SignUpdate(s, const_cast<uint8_t*>(data.data()), 10), CKR_OK) << c.name;
        ASSERT_EQ(f()->C_SignUpdate(s, const_cast<uint8_t*>(data.data()) + 10, data.size() - 10), CKR_OK);
        Bytes sig2(256);
        n = sig2.size();
        ASSERT_EQ(f()->C_SignFinal(s, sig2.data(), &n), CKR_OK) << c.name;
        EXPECT_TRUE(opensslVerifies(c, data, sig2)) << c.name;
        if (!c.pss) {
            EXPECT_EQ(sig, sig2) << c.name; // PKCS#1 v1.5 is deterministic
        }
        ASSERT_EQ(f()->C_VerifyInit(s, &m, pair.pub), CKR_OK) << c.name;
        ASSERT_EQ(f()->C_VerifyUpdate(s, const_cast<uint8_t*>(data.data()), data.size()), CKR_OK) << c.name;
        EXPECT_EQ(f()->C_VerifyFinal(s, sig2.data(), n), CKR_OK) << c.name;
        // A changed signature fails.
        sig[100] ^= 1;
        // One bit flipped in sig must fail the check.
        ASSERT_EQ(f()->C_VerifyInit(s, &m, pair.pub), CKR_OK) << c.name;
        EXPECT_EQ(f()->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), 256),
                  CKR_SIGNATURE_INVALID)
            << c.name;
    }
}

TEST_P(Conformance, RawSignaturesTakeWhatThePaddingFits) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    auto pair = importKey(s);
    // PKCS#1 v1.5 over a DigestInfo made by the caller: what TLS and SSH clients do.
    const Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const Bytes data = text("message");
    // info is the 19-byte prefix followed by the 32-byte SHA-256 hash, 51 bytes in all, well under
    // the 245 that PKCS#1 v1.5 fits into 256 bytes.
    Bytes info = prefix;
    const Bytes hash = sha("SHA256", data);
    info.insert(info.end(), hash.begin(), hash.end());
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f()->C_SignInit(s, &m, pair.priv), CKR_OK);
    Bytes sig(256);
    CK_ULONG n = sig.size();
    ASSERT_EQ(f()->C_Sign(s, info.data(), info.size(), sig.data(), &n), CKR_OK);
    // kSignCases[1] is SHA-256 PKCS#1, so OpenSSL checks the raw signature as one of data.
    EXPECT_TRUE(opensslVerifies(kSignCases[1], data, sig));

    // 246 bytes, one more than 256 minus the 11 bytes of padding.
    Bytes tooLong(256 - 10, 0x11);
    ASSERT_EQ(f()->C_SignInit(s, &m, pair.priv), CKR_OK);
    n = sig.size();
    EXPECT_EQ(f()->C_Sign(s, tooLong.data(), tooLong.size(), sig.data(), &n), CKR_DATA_LEN_RANGE);
    // The failure ended the operation.
    EXPECT_EQ(f()->C_Sign(s, info.data(), info.size(), sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

    // Raw PSS signs exactly one hash.
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    // SHA-256 PSS with a 32-byte salt; the input must be the 32-byte hash itself.
    CK_MECHANISM pm{CKM_RSA_PKCS_PSS, &pss, sizeof pss};
    ASSERT_EQ(f()->C_SignInit(s, &pm, pair.priv), CKR_OK);
    n = sig.size();
    ASSERT_EQ(f()->C_Sign(s, const_cast<uint8_t*>(hash.data()), hash.size(), sig.data(), &n), CKR_OK);
    // kSignCases[4] is SHA-256 PSS.
    EXPECT_TRUE(opensslVerifies(kSignCases[4], data, sig));
    ASSERT_EQ(f()->C_SignInit(s, &pm, pair.priv), CKR_OK);
    n = sig.size();
    // 20 bytes do not match the 32 bytes of a SHA-256 hash.
    EXPECT_EQ(f()->C_Sign(s, const_cast<uint8_t*>(hash.data()), 20, sig.data(), &n), CKR_DATA_LEN_RANGE);
}

TEST_P(Conformance, SignatureOutputKeepsTheSizeProtocol) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    auto pair = importKey(s);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = text("abc"), sig(256);
    ASSERT_EQ(f()->C_SignInit(s, &m, pair.priv), CKR_OK);
    CK_ULONG n = 0;
    // A null buffer asks for the length and keeps the operation.
    ASSERT_EQ(f()->C_Sign(s, data.data(), data.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 256u);
    n = 10;
    // 10 bytes are too few; n comes back as 256.
    ASSERT_EQ(f()->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 256u);
    // Neither call ended the operation.
    ASSERT_EQ(f()->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_OK);
    // The successful signature ended the operation.
    EXPECT_EQ(f()->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

    // The same for the multi-part end.
    ASSERT_EQ(f()->C_SignInit(s, &m, pair.priv), CKR_OK);
    ASSERT_EQ(f()->C_SignUpdate(s, data.data(), data.size()), CKR_OK);
    n = 0;
    // The same size query for the multi-part end, without ending the operation.
    ASSERT_EQ(f()->C_SignFinal(s, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 256u);
    n = 1;
    // A 1-byte buffer is refused and the operation stays for the next call.
    ASSERT_EQ(f()->C_SignFinal(s, sig.data(), &n), CKR_BUFFER_TOO_SMALL);
    n = sig.size();
    ASSERT_EQ(f()->C_SignFinal(s, sig.data(), &n), CKR_OK);
    // After the final succeeded, both end and update are refused.
    EXPECT_EQ(f()->C_SignFinal(s, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f()->C_SignUpdate(s, data.data(), data.size()), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_P(Conformance, OperationsKeepTheirState) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    auto pair = importKey(s);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = text("abc"), sig(256);
    CK_ULONG n = sig.size();
    // Before any init, each of these calls answers not initialised.
    EXPECT_EQ(f()->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f()->C_Verify(s, data.data(), data.size(), sig.data(), n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f()->C_VerifyFinal(s, sig.data(), n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f()->C_EncryptFinal(s, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f()->C_DecryptUpdate(s, data.data(), data.size(), sig.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f()->C_DigestFinal(s, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(f()->C_SignInit(s, &m, pair.priv), CKR_OK);
    // A second SignInit while one runs is refused.
    EXPECT_EQ(f()->C_SignInit(s, &m, pair.priv), CKR_OPERATION_ACTIVE);
    // An argument error ends the operation.
    EXPECT_EQ(f()->C_Sign(s, data.data(), data.size(), sig.data(), nullptr), CKR_ARGUMENTS_BAD);
    // This init succeeds, so the argument error ended the earlier signature.
    EXPECT_EQ(f()->C_SignInit(s, &m, pair.priv), CKR_OK);

    // Verification ends with any result.
    ASSERT_EQ(f()->C_VerifyInit(s, &m, pair.pub), CKR_OK);
    // 255 bytes cannot be a signature of a key with a 256-byte modulus.
    EXPECT_EQ(f()->C_Verify(s, data.data(), data.size(), sig.data(), 255), CKR_SIGNATURE_LEN_RANGE);
    // The length error ended the verification.
    EXPECT_EQ(f()->C_Verify(s, data.data(), data.size(), sig.data(), 256), CKR_OPERATION_NOT_INITIALIZED);

    // Operations are bound to their session.
    CK_SESSION_HANDLE other = open();
    n = sig.size();
    // The signature begun above still runs in s, yet the other session sees no operation.
    EXPECT_EQ(f()->C_SignFinal(other, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

    // Another kind of operation may run beside it, or be refused while it runs; never twice.
    CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
    // Either answer is allowed; if the digest started, a second one beside it must be refused.
    const CK_RV beside = f()->C_DigestInit(s, &digest);
    EXPECT_THAT(beside, AnyOf(CKR_OK, CKR_OPERATION_ACTIVE));
    if (beside == CKR_OK) {
        EXPECT_EQ(f()->C_DigestInit(s, &digest), CKR_OPERATION_ACTIVE);
    }
}

TEST_P(Conformance, KeysMustAllowTheOperation) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    auto usable = importKey(s);
    auto unusable = importKey(s, false);
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(createData(s, false, false, &data), CKR_OK);
    CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM enc{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
    CK_MECHANISM unknown{CKM_VENDOR_DEFINED + 0x4242, nullptr, 0};
    // A null mechanism, an unknown one, a digest-only one and an unknown key handle are each
    // refused with their own error.
    EXPECT_EQ(f()->C_SignInit(s, nullptr, usable.priv), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f()->C_SignInit(s, &unknown, usable.priv), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f()->C_SignInit(s, &digest, usable.priv), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f()->C_SignInit(s, &sign, 0xBAD0), CKR_KEY_HANDLE_INVALID);
    // The unusable pair has all four usage flags off, so each init is refused.
    EXPECT_EQ(f()->C_SignInit(s, &sign, unusable.priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(f()->C_DecryptInit(s, &enc, unusable.priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(f()->C_VerifyInit(s, &sign, unusable.pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(f()->C_EncryptInit(s, &enc, unusable.pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // Signing with a public key may be refused for either reason.
    EXPECT_THAT(f()->C_SignInit(s, &sign, usable.pub),
                AnyOf(CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_TYPE_INCONSISTENT));
    EXPECT_THAT(f()->C_SignInit(s, &sign, data),
                AnyOf(CKR_KEY_HANDLE_INVALID, CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_FUNCTION_NOT_PERMITTED));
    // The parameters name SHA-1 for a SHA-256 mechanism; both these and missing parameters are
    // refused.
    CK_RSA_PKCS_PSS_PARAMS wrongHash{CKM_SHA_1, CKG_MGF1_SHA1, 20};
    CK_MECHANISM pss{CKM_SHA256_RSA_PKCS_PSS, &wrongHash, sizeof wrongHash};
    EXPECT_EQ(f()->C_SignInit(s, &pss, usable.priv), CKR_MECHANISM_PARAM_INVALID);
    CK_MECHANISM noParams{CKM_SHA256_RSA_PKCS_PSS, nullptr, 0};
    EXPECT_EQ(f()->C_SignInit(s, &noParams, usable.priv), CKR_MECHANISM_PARAM_INVALID);

    // Private keys are used only by the user.
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    // After logout the private key is hidden or refused, while the public key still verifies.
    EXPECT_THAT(f()->C_SignInit(s, &sign, usable.priv),
                AnyOf(CKR_KEY_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(f()->C_VerifyInit(s, &sign, usable.pub), CKR_OK);
}

// --- Encryption --------------------------------------------------------------------

TEST_P(Conformance, EncryptionRoundTripsAndKeepsItsLengthRules) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    auto pair = importKey(s);
    // OAEP with an empty source data label.
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_OAEP_PARAMS oaepSha1{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    struct Case {
        const char* name;
        CK_MECHANISM m;
        size_t maxInput;
    };
    // Largest input per padding for a 256-byte modulus: 256 - 11 = 245 for PKCS#1 v1.5, 256 - 2*20
    // - 2 = 214 for OAEP SHA-1, 256 - 2*32 - 2 = 190 for OAEP SHA-256.
    const Case cases[] = {
        {"PKCS#1 v1.5", {CKM_RSA_PKCS, nullptr, 0}, 256 - 11},
        {"OAEP SHA-1", {CKM_RSA_PKCS_OAEP, &oaepSha1, sizeof oaepSha1}, 256 - 42},
        {"OAEP SHA-256", {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, 256 - 66},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(f()->C_CloseAllSessions(slot()), CKR_OK); // no operation left from a failed case
        s = open();
        ASSERT_EQ(login(s), CKR_OK);
        // The largest plaintext the padding allows.
        const Bytes plain(c.maxInput, 0x5C);
        CK_MECHANISM m = c.m;
        ASSERT_EQ(f()->C_EncryptInit(s, &m, pair.pub), CKR_OK) << c.name;
        CK_ULONG n = 0;
        // A null buffer asks for the ciphertext size, which must be the modulus size.
        ASSERT_EQ(f()->C_Encrypt(s, const_cast<uint8_t*>(plain.data()), plain.size(), nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 256u) << c.name;
        Bytes cipher(n);
        ASSERT_EQ(f()->C_Encrypt(s, const_cast<uint8_t*>(plain.data()), plain.size(), cipher.data(), &n),
                  CKR_OK)
            << c.name;

        ASSERT_EQ(f()->C_DecryptInit(s, &m, pair.priv), CKR_OK) << c.name;
        n = 0;
        ASSERT_EQ(f()->C_Decrypt(s, cipher.data(), cipher.size(), nullptr, &n), CKR_OK) << c.name;
        // The size query may give an upper bound, so only at least the plaintext size is required.
        EXPECT_GE(n, plain.size()) << c.name;
        Bytes back(n);
        // One byte short of the plaintext is refused, and the needed size is written back.
        CK_ULONG tooSmall = plain.size() - 1;
        EXPECT_EQ(f()->C_Decrypt(s, cipher.data(), cipher.size(), back.data(), &tooSmall),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_GE(tooSmall, plain.size()) << c.name;
        ASSERT_EQ(f()->C_Decrypt(s, cipher.data(), cipher.size(), back.data(), &n), CKR_OK) << c.name;
        back.resize(n);
        EXPECT_EQ(back, plain) << c.name;

        // One byte past the limit is refused.
        const Bytes tooLong(c.maxInput + 1, 0x5C);
        ASSERT_EQ(f()->C_EncryptInit(s, &m, pair.pub), CKR_OK) << c.name;
        n = cipher.size();
        EXPECT_EQ(f()->C_Encrypt(s, const_cast<uint8_t*>(tooLong.data()), tooLong.size(), cipher.data(), &n),
                  CKR_DATA_LEN_RANGE)
            << c.name;
        ASSERT_EQ(f()->C_DecryptInit(s, &m, pair.priv), CKR_OK) << c.name;
        n = back.size();
        // 100 bytes are not the 256 a ciphertext must have.
        EXPECT_EQ(f()->C_Decrypt(s, cipher.data(), 100, back.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE)
            << c.name;
    }
    CK_RSA_PKCS_OAEP_PARAMS badMgf{CKM_SHA256, 0x99, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM bad{CKM_RSA_PKCS_OAEP, &badMgf, sizeof badMgf};
    // Checked after the loop, on the session of the last case.
    EXPECT_EQ(f()->C_EncryptInit(s, &bad, pair.pub), CKR_MECHANISM_PARAM_INVALID);
}

TEST_P(Conformance, DecryptionOfDamagedDataFails) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    auto pair = importKey(s);
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    Bytes plain = text("secret"), cipher(256);
    CK_ULONG n = cipher.size();
    ASSERT_EQ(f()->C_EncryptInit(s, &m, pair.pub), CKR_OK);
    ASSERT_EQ(f()->C_Encrypt(s, plain.data(), plain.size(), cipher.data(), &n), CKR_OK);
    // One bit flipped must make the OAEP check fail.
    cipher[10] ^= 0x40;
    ASSERT_EQ(f()->C_DecryptInit(s, &m, pair.priv), CKR_OK);
    Bytes back(256);
    n = back.size();
    EXPECT_THAT(f()->C_Decrypt(s, cipher.data(), cipher.size(), back.data(), &n),
                AnyOf(CKR_ENCRYPTED_DATA_INVALID, CKR_FUNCTION_FAILED));
    // The failed decryption ended the operation.
    EXPECT_EQ(f()->C_Decrypt(s, cipher.data(), cipher.size(), back.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);
}

// --- Digests and random numbers --------------------------------------------------------

TEST_P(Conformance, DigestsMatchOpenSslAndKeepTheSizeProtocol) {
    CK_SESSION_HANDLE s = open(false);
    const Bytes data = text("abc");
    // Each hash is checked in one call and then fed byte by byte; both must match OpenSSL.
    for (const char* name : {"SHA1", "SHA256", "SHA384", "SHA512"}) {
        CK_MECHANISM m{hashMechanism(name), nullptr, 0};
        const Bytes expected = sha(name, data);
        ASSERT_EQ(f()->C_DigestInit(s, &m), CKR_OK) << name;
        CK_ULONG n = 0;
        ASSERT_EQ(f()->C_Digest(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &n), CKR_OK);
        EXPECT_EQ(n, expected.size()) << name;
        Bytes out(n);
        // One byte short is refused, with the needed length written back.
        CK_ULONG small = n - 1;
        EXPECT_EQ(f()->C_Digest(s, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &small),
                  CKR_BUFFER_TOO_SMALL)
            << name;
        EXPECT_EQ(small, expected.size()) << name;
        ASSERT_EQ(f()->C_Digest(s, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &n), CKR_OK);
        EXPECT_EQ(out, expected) << name;

        ASSERT_EQ(f()->C_DigestInit(s, &m), CKR_OK);
        for (uint8_t b : data)
            ASSERT_EQ(f()->C_DigestUpdate(s, &b, 1), CKR_OK);
        n = out.size();
        ASSERT_EQ(f()->C_DigestFinal(s, out.data(), &n), CKR_OK);
        EXPECT_EQ(out, expected) << name;
    }
    CK_MECHANISM signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // A signing mechanism is not a digest.
    EXPECT_EQ(f()->C_DigestInit(s, &signing), CKR_MECHANISM_INVALID);
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(f()->C_DigestInit(s, &m), CKR_OK);
    // Null data with length 5 is refused and ends the digest, as the next update shows.
    EXPECT_EQ(f()->C_DigestUpdate(s, nullptr, 5), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f()->C_DigestUpdate(s, const_cast<uint8_t*>(data.data()), 1), CKR_OPERATION_NOT_INITIALIZED);
    // The digests take no parameter.
    CK_MECHANISM withParams{CKM_SHA256, const_cast<uint8_t*>(data.data()), 3};
    // The SHA digests are refused when given a parameter.
    EXPECT_EQ(f()->C_DigestInit(s, &withParams), CKR_MECHANISM_PARAM_INVALID);
}

// A single-part call ends its operation unless it answers a size question or finds the buffer short.
TEST_P(Conformance, SinglePartDigestEndsTheOperation) {
    CK_SESSION_HANDLE s = open();
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    Bytes data = text("abc"), out(32);
    CK_BYTE one = 1;
    struct Case {
        const char* what;
        bool update;     // a C_DigestUpdate before the single-part call
        CK_ULONG outLen; // 0 asks for the size with a null buffer
        bool nullLen;
        CK_RV rv;
        bool ends;
    };
    // E.g. "after an update": a single-part C_Digest following C_DigestUpdate is refused with
    // operation active and ends the digest, so the next DigestInit succeeds.
    const Case cases[] = {
        {"size query", false, 0, false, CKR_OK, false},
        {"short buffer", false, 31, false, CKR_BUFFER_TOO_SMALL, false},
        {"argument error", false, 32, true, CKR_ARGUMENTS_BAD, true},
        {"after an update", true, 32, false, CKR_OPERATION_ACTIVE, true},
        {"completed", false, 32, false, CKR_OK, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(f()->C_DigestInit(s, &m), CKR_OK) << c.what;
        if (c.update) {
            ASSERT_EQ(f()->C_DigestUpdate(s, &one, 1), CKR_OK) << c.what;
        }
        CK_ULONG n = c.outLen;
        EXPECT_EQ(f()->C_Digest(s, data.data(), data.size(), c.outLen ? out.data() : nullptr,
                                c.nullLen ? nullptr : &n),
                  c.rv)
            << c.what;
        // A running operation refuses a second start.
        EXPECT_EQ(f()->C_DigestInit(s, &m), c.ends ? CKR_OK : CKR_OPERATION_ACTIVE) << c.what;
        // Finishes whichever digest runs, the new one or the one kept, so the next case starts
        // with none.
        n = out.size();
        ASSERT_EQ(f()->C_DigestFinal(s, out.data(), &n), CKR_OK) << c.what;
    }
}

TEST_P(Conformance, RandomNumbersComeFromTheTokensGenerator) {
    CK_SESSION_HANDLE s = open(false);
    // Two 64-byte draws must differ from each other and from all zeros.
    Bytes a(64), b(64), zero(64);
    ASSERT_EQ(f()->C_GenerateRandom(s, a.data(), a.size()), CKR_OK);
    ASSERT_EQ(f()->C_GenerateRandom(s, b.data(), b.size()), CKR_OK);
    EXPECT_NE(a, b);
    EXPECT_NE(a, zero);
    EXPECT_EQ(f()->C_GenerateRandom(s, nullptr, 16), CKR_ARGUMENTS_BAD);
    // A zero-length request succeeds.
    EXPECT_EQ(f()->C_GenerateRandom(s, a.data(), 0), CKR_OK);
    Bytes seed = text("more entropy");
    // A module may refuse seeding, but not a null seed with a length.
    EXPECT_THAT(f()->C_SeedRandom(s, seed.data(), seed.size()), AnyOf(CKR_OK, CKR_RANDOM_SEED_NOT_SUPPORTED));
    EXPECT_EQ(f()->C_SeedRandom(s, nullptr, 4), CKR_ARGUMENTS_BAD);
}

// --- Key generation --------------------------------------------------------------------

TEST_P(Conformance, KeyPairGenerationKeepsItsTemplateRules) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // 1 << 20 bits is a modulus size far beyond what generation is expected to accept.
    CK_ULONG bits = 1024, huge = 1 << 20;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {
        {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE hugeT[] = {{CKA_MODULUS_BITS, &huge, sizeof huge}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // A null public handle pointer is refused.
    EXPECT_EQ(f()->C_GenerateKeyPair(s, &gen, pubT, 3, privT, 3, nullptr, &priv), CKR_ARGUMENTS_BAD);
    CK_MECHANISM wrong{CKM_SHA256, nullptr, 0};
    EXPECT_EQ(f()->C_GenerateKeyPair(s, &wrong, pubT, 3, privT, 3, &pub, &priv), CKR_MECHANISM_INVALID);
    // pubT + 1 drops CKA_MODULUS_BITS, which RSA generation needs.
    EXPECT_EQ(f()->C_GenerateKeyPair(s, &gen, pubT + 1, 2, privT, 3, &pub, &priv), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(f()->C_GenerateKeyPair(s, &gen, hugeT, 1, privT, 3, &pub, &priv), CKR_KEY_SIZE_RANGE);
    CK_SESSION_HANDLE ro = open(false);
    // A token key pair cannot be made in a read-only session.
    EXPECT_EQ(f()->C_GenerateKeyPair(ro, &gen, pubT, 3, privT, 3, &pub, &priv), CKR_SESSION_READ_ONLY);

    ASSERT_EQ(f()->C_GenerateKeyPair(s, &gen, pubT, 3, privT, 3, &pub, &priv), CKR_OK);
    EXPECT_TRUE(flag(s, pub, CKA_TOKEN));
    EXPECT_TRUE(flag(s, priv, CKA_PRIVATE));
    // With no exponent given, the generated key must use 65537, the three bytes 01 00 01.
    EXPECT_EQ(attr(s, pub, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // 128 bytes fit a signature made with the 1024-bit key.
    Bytes data = text("signed by a generated key"), sig(128);
    CK_ULONG n = sig.size();
    ASSERT_EQ(f()->C_SignInit(s, &m, priv), CKR_OK);
    ASSERT_EQ(f()->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_OK);
    ASSERT_EQ(f()->C_VerifyInit(s, &m, pub), CKR_OK);
    EXPECT_EQ(f()->C_Verify(s, data.data(), data.size(), sig.data(), n), CKR_OK);
}

// Names each instance by its parameter, e.g. Modules/Conformance.SomeTest/cv5.
std::string peerName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

// Every test runs once per module; the softhsm2 runs are skipped unless SoftHSM2 is installed and
// CV5_CONFORMANCE_REFERENCE is set.
INSTANTIATE_TEST_SUITE_P(Modules, Conformance, ::testing::Values("cv5", "softhsm2"), peerName);

} // namespace
} // namespace cv5test
