/*
 * Prepares, for each test parameter, a PKCS#11 module with an initialised token holding known SO
 * and user PINs, and gives tests small wrappers to open sessions, log in, make and read objects
 * and import an RSA key. For "cv5" the token is made with cv5token in the fixture's state
 * directory before C_Initialize; otherwise SoftHSM2 is pointed at a configuration in the test's
 * temporary folder and the token is initialised through the module itself. TearDown finalises only
 * after a successful C_Initialize and restores SOFTHSM2_CONF before the base class deletes the
 * folder.
 */
#include "conformance.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace cv5test {

const std::string Conformance::kSo = "87654321";
const std::string Conformance::kUser = "12345678";

namespace {

// Copies one RSA parameter of key as a big-endian byte string of minimal length, the form the
// PKCS#11 key attributes take.
Bytes bn(EVP_PKEY* key, const char* name) {
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(key, name, &v);
    Bytes out(static_cast<size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    BN_free(v);
    return out;
}

} // namespace

void Conformance::SetUp() {
    // Must run first: it sets CV5_VTOKEN_DIR and makes the temporary folder used below.
    VTokenFixture::SetUp();
    std::string path;
    if (ours()) {
        path = modulePath();
    } else {
        if (!std::filesystem::exists(kSoftHsmPath))
            GTEST_SKIP() << "SoftHSM2 (Debian package softhsm2) is not installed";
        // The reference fails where SoftHSM2 departs from the standard: compared on
        // request (scripts/conformance.sh), never a failure of our own suite.
        if (!std::getenv("CV5_CONFORMANCE_REFERENCE"))
            GTEST_SKIP() << "reference run of SoftHSM2: set CV5_CONFORMANCE_REFERENCE=1";
        path = kSoftHsmPath;
        // SoftHSM2 keeps its tokens where its configuration says: a folder of this test.
        const auto dir = tempDir().path() / "softhsm";
        std::filesystem::create_directories(dir / "tokens");
        // The temporary stream is written and closed within this statement, before SOFTHSM2_CONF
        // points at the file.
        std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                             << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        // The earlier value is kept so TearDown can restore it.
        if (const char* old = std::getenv("SOFTHSM2_CONF")) {
            hadConf_ = true;
            savedConf_ = old;
        }
        setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    }
    // Initialised below: our token must exist before C_Initialize.
    ASSERT_TRUE(loader_.openLibrary(path) && loader_.takeFunctionList()) << loader_.error().text();
    f_ = loader_.functions();

    if (ours()) {
        // createToken inserts the token into slot 1, so slot_ needs no search.
        createToken("CONF-1", 1, kSo, kUser, "Conformance");
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        initialized_ = true;
        slot_ = 1;
        return;
    }
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    initialized_ = true;
    CK_ULONG n = 0;
    // The first call only counts the slots that hold a token.
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_GE(n, 1u);
    std::vector<CK_SLOT_ID> slots(n);
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
    CK_UTF8CHAR label[32];
    // Token labels are 32 bytes padded with spaces and not NUL-terminated; the same padded array
    // is compared with each token's label below.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Conformance", 11);
    ASSERT_EQ(f_->C_InitToken(slots[0], pinBytes(kSo), kSo.size(), label), CKR_OK);
    // SoftHSM2 moves an initialised token to a slot of its own: find it by label.
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    slots.resize(n);
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
    // If no token carries the label, slot_ stays 0.
    for (CK_SLOT_ID id : slots) {
        CK_TOKEN_INFO info{};
        if (f_->C_GetTokenInfo(id, &info) == CKR_OK && std::memcmp(info.label, label, sizeof label) == 0)
            slot_ = id;
    }
    CK_SESSION_HANDLE s = 0;
    // The SO logs in on a read/write session to set the user PIN; closing that only session ends
    // the login, so tests start logged out.
    ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(f_->C_Login(s, CKU_SO, pinBytes(kSo), kSo.size()), CKR_OK);
    ASSERT_EQ(f_->C_InitPIN(s, pinBytes(kUser), kUser.size()), CKR_OK);
    ASSERT_EQ(f_->C_CloseSession(s), CKR_OK);
}

void Conformance::TearDown() {
    // initialized_ is false when SetUp skipped or failed before C_Initialize, and then nothing is
    // finalised.
    if (initialized_)
        f_->C_Finalize(nullptr);
    // Modules stay loaded: a reload of the same library gains nothing here.
    if (!ours()) {
        if (hadConf_)
            setenv("SOFTHSM2_CONF", savedConf_.c_str(), 1);
        else
            unsetenv("SOFTHSM2_CONF");
    }
    // The base class runs last, after SOFTHSM2_CONF is restored.
    VTokenFixture::TearDown();
}

CK_SESSION_HANDLE Conformance::open(bool rw) {
    CK_SESSION_HANDLE s = 0;
    // A failed open is recorded as a non-fatal failure and returns 0.
    EXPECT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &s),
              CKR_OK);
    return s;
}

CK_RV Conformance::login(CK_SESSION_HANDLE s, CK_USER_TYPE who) {
    // Any user type other than CKU_SO gets the user PIN.
    const std::string& pin = who == CKU_SO ? kSo : kUser;
    return f_->C_Login(s, who, pinBytes(pin), pin.size());
}

CK_RV Conformance::create(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* h) {
    // The template is taken by value so callers can pass a braced list; it lives until the call
    // returns.
    return f_->C_CreateObject(s, tmpl.data(), tmpl.size(), h);
}

CK_RV Conformance::createData(CK_SESSION_HANDLE s, bool token, bool isPrivate, CK_OBJECT_HANDLE* h,
                              const std::string& label) {
    // cls is static while the other values are locals; all stay alive through the create call.
    static CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
    CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
    // sizeof value - 1 drops the terminating NUL, so CKA_VALUE is 9 bytes long.
    const char value[] = "some data";
    return create(s,
                  {{CKA_CLASS, &cls, sizeof cls},
                   {CKA_TOKEN, &onToken, 1},
                   {CKA_PRIVATE, &priv, 1},
                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                   {CKA_VALUE, const_cast<char*>(value), sizeof value - 1}},
                  h);
}

Bytes Conformance::attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv) {
    // The first call with a null pValue asks for the length; the second reads into a buffer of
    // that size.
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV r = f_->C_GetAttributeValue(s, h, &a, 1);
    Bytes out;
    if (r == CKR_OK) {
        out.resize(a.ulValueLen);
        a.pValue = out.data();
        r = f_->C_GetAttributeValue(s, h, &a, 1);
    }
    // With rv given, the caller judges the result; otherwise a failure becomes a non-fatal test
    // failure, and out is empty whenever the first call fails.
    if (rv)
        *rv = r;
    else
        EXPECT_EQ(r, CKR_OK) << "attribute 0x" << std::hex << type;
    return out;
}

bool Conformance::flag(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Bytes v = attr(s, h, type);
    // True only for exactly one byte equal to CK_TRUE, so a failed read, which gives an empty
    // vector, reads as false.
    return v.size() == 1 && v[0] == CK_TRUE;
}

std::vector<CK_OBJECT_HANDLE> Conformance::find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl) {
    std::vector<CK_OBJECT_HANDLE> out;
    EXPECT_EQ(f_->C_FindObjectsInit(s, tmpl.data(), tmpl.size()), CKR_OK);
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    // Fetches up to 16 handles per call until a call returns none or fails.
    while (f_->C_FindObjects(s, h, 16, &n) == CKR_OK && n > 0)
        out.insert(out.end(), h, h + n);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    return out;
}

EVP_PKEY* Conformance::testKey() {
    // Generated on the first call and kept for the process, so the modules and OpenSSL's checks
    // all use the same key.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

Conformance::Pair Conformance::importKey(CK_SESSION_HANDLE s, bool usable) {
    EVP_PKEY* key = testKey();
    // All eight RSA parameters; the private object gets the CRT values along with d.
    Bytes n = bn(key, OSSL_PKEY_PARAM_RSA_N), e = bn(key, OSSL_PKEY_PARAM_RSA_E),
          d = bn(key, OSSL_PKEY_PARAM_RSA_D), p = bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
          q = bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
          dq = bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    // usable false turns off verify, encrypt, sign and decrypt together.
    CK_BBOOL yes = CK_TRUE, use = usable ? CK_TRUE : CK_FALSE;
    // sizeof id - 1 drops the NUL; both objects get this same CKA_ID.
    char id[] = "conf-key";
    Pair pair;
    EXPECT_EQ(create(s,
                     {{CKA_CLASS, &pubClass, sizeof pubClass},
                      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_ID, id, sizeof id - 1},
                      {CKA_VERIFY, &use, 1},
                      {CKA_ENCRYPT, &use, 1},
                      {CKA_MODULUS, n.data(), n.size()},
                      {CKA_PUBLIC_EXPONENT, e.data(), e.size()}},
                     &pair.pub),
              CKR_OK);
    EXPECT_EQ(create(s,
                     {{CKA_CLASS, &privClass, sizeof privClass},
                      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &yes, 1},
                      {CKA_SENSITIVE, &yes, 1},
                      {CKA_ID, id, sizeof id - 1},
                      {CKA_SIGN, &use, 1},
                      {CKA_DECRYPT, &use, 1},
                      {CKA_MODULUS, n.data(), n.size()},
                      {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                      {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                      {CKA_PRIME_1, p.data(), p.size()},
                      {CKA_PRIME_2, q.data(), q.size()},
                      {CKA_EXPONENT_1, dp.data(), dp.size()},
                      {CKA_EXPONENT_2, dq.data(), dq.size()},
                      {CKA_COEFFICIENT, qi.data(), qi.size()}},
                     &pair.priv),
              CKR_OK);
    return pair;
}

} // namespace cv5test
