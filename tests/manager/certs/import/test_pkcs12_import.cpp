/*
 * Tests importing PKCS#12 files into a PKCS#11 module, using a fake module that records each
 * created object by handle and counts creates and destroys. Each test builds a fresh FakeModule,
 * calls importFile, and then inspects m.objects, m.creates or m.destroyed. The tests expect the
 * first three handles to be 100, 101 and 102, given to the private key, public key and certificate
 * in that creation order. The cases cover a table of corpus files and their result codes, the
 * attribute templates, usage flags, the repaired RSA private exponent, a certificate already on
 * the token, and the rollback after an injected create failure.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "corpus.h"
#include "fake_module.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/openssl_ptr.h"
#include "manager/certs/import/pkcs12_import.h"
#include "pkcs11/vendor.h"

using namespace cv5::manager;

namespace {

using cv5test::corpusFile;
using cv5test::FakeModule;
using cv5test::RecordedObject;
using namespace cv5::manager::import;

// Container name passed to every import; each written object must carry it with a trailing NUL, so
// 36 characters become 37 bytes.
const std::string kContainer = "0A1B2C3D-0000-4000-8000-00000000ABCD";

// Always imports into slot 1 with kContainer, converting the UTF-16 password to Pkcs12Password; by
// default nothing is on the token and usage is 0, which gives all four key capabilities.
int importFile(FakeModule& m, const std::string& file, std::u16string_view password,
               const TokenCertificateList& onToken = {}, int usage = 0) {
    return ImportPkcs12File(m.functions(), 1, corpusFile(file), Pkcs12Password::fromText(password), onToken,
                            kContainer, usage);
}

// Attribute types in the order the object recorded them, so a comparison also checks template
// order.
std::vector<CK_ATTRIBUTE_TYPE> types(const RecordedObject& o) {
    std::vector<CK_ATTRIBUTE_TYPE> t;
    for (const auto& a : o)
        t.push_back(a.type);
    return t;
}

// Returns the first object found with the given CKA_CLASS, or nullptr, so tests need not assume
// handle numbers.
const RecordedObject* objectOfClass(const FakeModule& m, CK_OBJECT_CLASS cls) {
    for (const auto& [h, o] : m.objects) {
        if (FakeModule::ulongOf(o, CKA_CLASS) == cls)
            return &o;
    }
    return nullptr;
}

// One corpus file, the password to try, and the import result expected.
struct Pkcs12Case {
    const char* file;
    std::u16string password;
    int result;
};

// Prints only the file name, so the two ossl_default.p12 rows print alike; the suite's name
// generator uses the index instead.
void PrintTo(const Pkcs12Case& c, std::ostream* os) {
    *os << c.file;
}

class Pkcs12Files : public ::testing::TestWithParam<Pkcs12Case> {};

// Success must write exactly three objects (private key, public key, certificate); every other
// result must write none.
TEST_P(Pkcs12Files, GiveTheirResult) {
    FakeModule m;
    EXPECT_EQ(importFile(m, GetParam().file, GetParam().password), GetParam().result);
    EXPECT_EQ(m.objects.size(), GetParam().result == kImportDone ? 3u : 0u);
}

// Wrong passwords give kImportWrongPassword; EC, DSA and keyless files, garbage and a bare DER
// certificate all give kImportNotSupported; a missing file gives kImportFileNotFound. Names are
// case0 to case15 by index, since file names contain dots and repeat.
INSTANTIATE_TEST_SUITE_P(Corpus, Pkcs12Files,
                         ::testing::Values(Pkcs12Case{"ossl_default.p12", u"secret", kImportDone},
                                           Pkcs12Case{"ossl_legacy.p12", u"secret", kImportDone},
                                           Pkcs12Case{"ossl_nomac.p12", u"secret", kImportDone},
                                           Pkcs12Case{"ossl_empty.p12", u"", kImportDone},
                                           Pkcs12Case{"certtool_null.p12", u"", kImportDone},
                                           Pkcs12Case{"certtool_rc2.p12", u"secret", kImportDone},
                                           Pkcs12Case{"keytool_default.p12", u"secret123", kImportDone},
                                           Pkcs12Case{"keytool_legacy.p12", u"secret123", kImportDone},
                                           Pkcs12Case{"ossl_utf8pw.p12", u"пароль", kImportDone},
                                           Pkcs12Case{"ossl_default.p12", u"wrong", kImportWrongPassword},
                                           Pkcs12Case{"ossl_ec.p12", u"secret", kImportNotSupported},
                                           Pkcs12Case{"ossl_dsa.p12", u"secret", kImportNotSupported},
                                           Pkcs12Case{"ossl_nokey.p12", u"secret", kImportNotSupported},
                                           Pkcs12Case{"garbage.p12", u"", kImportNotSupported},
                                           Pkcs12Case{"rsa.der", u"", kImportNotSupported},
                                           Pkcs12Case{"no_such_file.p12", u"", kImportFileNotFound}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Handles 100, 101 and 102 show the creation order: private key, then public key, then
// certificate.
TEST(Pkcs12Import, WritesTheThreeTemplatesInOrder) {
    FakeModule m;
    ASSERT_EQ(importFile(m, "ossl_ca.p12", u"secret"), kImportDone);
    ASSERT_EQ(m.objects.size(), 3u); // the CA certificate of the file is not written
    const RecordedObject& priv = m.objects.at(100);
    const RecordedObject& pub = m.objects.at(101);
    const RecordedObject& cert = m.objects.at(102);
    EXPECT_EQ(types(priv), (std::vector<CK_ATTRIBUTE_TYPE>{
                               CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_KEY_TYPE, CKA_ID,
                               CKA_SUBJECT, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                               CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT,
                               CKA_VENDOR_CONTAINER_NAME, CKA_DECRYPT, CKA_SIGN}));
    EXPECT_EQ(types(pub),
              (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_KEY_TYPE,
                                              CKA_ID, CKA_SUBJECT, CKA_MODULUS, CKA_PUBLIC_EXPONENT,
                                              CKA_VENDOR_CONTAINER_NAME, CKA_ENCRYPT, CKA_VERIFY}));
    EXPECT_EQ(types(cert), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL,
                                                           CKA_CERTIFICATE_TYPE, CKA_SUBJECT, CKA_ISSUER,
                                                           CKA_SERIAL_NUMBER, CKA_VALUE, CKA_ID,
                                                           CKA_VENDOR_CONTAINER_NAME}));
    EXPECT_EQ(FakeModule::ulongOf(priv, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_EQ(FakeModule::ulongOf(pub, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(FakeModule::ulongOf(cert, CKA_CLASS), CKO_CERTIFICATE);
    EXPECT_EQ(FakeModule::ulongOf(priv, CKA_KEY_TYPE), CKK_RSA);
    // Only the private key is marked CKA_PRIVATE; the public key is readable without login.
    EXPECT_EQ(FakeModule::find(priv, CKA_PRIVATE)->value, std::vector<std::uint8_t>{CK_TRUE});
    EXPECT_EQ(FakeModule::find(pub, CKA_PRIVATE)->value, std::vector<std::uint8_t>{CK_FALSE});

    // One CKA_ID (a 36-character GUID text), one container name with its NUL, one label.
    const auto& id = FakeModule::find(priv, CKA_ID)->value;
    // All three objects share the same 36-byte CKA_ID and the same label, which ties the key pair
    // to its certificate.
    EXPECT_EQ(id.size(), 36u);
    for (const RecordedObject* o : {&pub, &cert}) {
        EXPECT_EQ(FakeModule::find(*o, CKA_ID)->value, id);
        EXPECT_EQ(FakeModule::find(*o, CKA_LABEL)->value, FakeModule::find(priv, CKA_LABEL)->value);
    }
    for (const RecordedObject* o : {&priv, &pub, &cert}) {
        const auto& name = FakeModule::find(*o, CKA_VENDOR_CONTAINER_NAME)->value;
        EXPECT_EQ(std::string(name.begin(), name.end()), kContainer + std::string(1, '\0'));
    }
    const auto& label = FakeModule::find(cert, CKA_LABEL)->value;
    // The label must be the text "Import Test Leaf", which the test expects to come from the
    // file's leaf entry.
    EXPECT_EQ(std::string(label.begin(), label.end()), "Import Test Leaf");
    EXPECT_EQ(FakeModule::find(priv, CKA_MODULUS)->value, FakeModule::find(pub, CKA_MODULUS)->value);
    // A 256-byte modulus is a 2048-bit key; the exponent 65537 is stored big-endian as 01 00 01.
    EXPECT_EQ(FakeModule::find(priv, CKA_MODULUS)->value.size(), 256u);
    EXPECT_EQ(FakeModule::find(pub, CKA_PUBLIC_EXPONENT)->value,
              (std::vector<std::uint8_t>{0x01, 0x00, 0x01}));
}

// Usage 1 keeps only decrypt and encrypt, 2 keeps only sign and verify; 0 and the out-of-range 9
// both keep all four.
TEST(Pkcs12Import, UsageSelectorSetsTheCapabilities) {
    struct Row {
        int usage;
        bool decrypt, sign, encrypt, verify;
    };
    for (Row r : {Row{0, true, true, true, true}, Row{1, true, false, true, false},
                  Row{2, false, true, false, true}, Row{9, true, true, true, true}}) {
        FakeModule m;
        ASSERT_EQ(importFile(m, "ossl_default.p12", u"secret", {}, r.usage), kImportDone);
        const RecordedObject* priv = objectOfClass(m, CKO_PRIVATE_KEY);
        const RecordedObject* pub = objectOfClass(m, CKO_PUBLIC_KEY);
        auto flag = [](const RecordedObject* o, CK_ATTRIBUTE_TYPE t) {
            // Reads the first byte of the boolean attribute; at(0) throws if the value is empty
            // instead of reading past it.
            return FakeModule::find(*o, t)->value.at(0) != 0;
        };
        EXPECT_EQ(flag(priv, CKA_DECRYPT), r.decrypt) << r.usage;
        EXPECT_EQ(flag(priv, CKA_SIGN), r.sign) << r.usage;
        EXPECT_EQ(flag(pub, CKA_ENCRYPT), r.encrypt) << r.usage;
        EXPECT_EQ(flag(pub, CKA_VERIFY), r.verify) << r.usage;
    }
}

// Reads the bytes as a big-endian unsigned number into a newly allocated BIGNUM that BignumPtr
// frees.
BignumPtr bn(const std::vector<std::uint8_t>& b) {
    return BignumPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// ossl_badd.p12 holds a private exponent that does not match p, q and e. The test recomputes phi =
// (p-1)(q-1) and checks d*e mod phi = 1; for example, p=5, q=11, e=3 gives phi=40 and d=27, since
// 81 mod 40 = 1.
TEST(Pkcs12Import, WrongPrivateExponentIsRepaired) {
    FakeModule m;
    ASSERT_EQ(importFile(m, "ossl_badd.p12", u"secret"), kImportDone);
    const RecordedObject* priv = objectOfClass(m, CKO_PRIVATE_KEY);
    ASSERT_TRUE(priv);
    auto d = bn(FakeModule::find(*priv, CKA_PRIVATE_EXPONENT)->value);
    auto e = bn(FakeModule::find(*priv, CKA_PUBLIC_EXPONENT)->value);
    auto p = bn(FakeModule::find(*priv, CKA_PRIME_1)->value);
    auto q = bn(FakeModule::find(*priv, CKA_PRIME_2)->value);
    auto dmp1 = bn(FakeModule::find(*priv, CKA_EXPONENT_1)->value);
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr p1(BN_dup(p.get())), q1(BN_dup(q.get())), phi(BN_new()), r(BN_new());
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    BN_mod_mul(r.get(), d.get(), e.get(), phi.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(r.get())); // d = e^-1 mod (p-1)(q-1)
    // CKA_EXPONENT_1 must be derived from the written d: in the example, 27 mod 4 = 3.
    BN_mod(r.get(), d.get(), p1.get(), ctx.get());
    EXPECT_EQ(BN_cmp(r.get(), dmp1.get()), 0);

    // The exponent in the file was not the one written.
    std::FILE* f = std::fopen(corpusFile("badd.key").c_str(), "r");
    ASSERT_TRUE(f);
    // Reads the private key from the PEM file with no password callback.
    EvpPkeyPtr fileKey(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    ASSERT_TRUE(fileKey);
    BIGNUM* fileD = nullptr;
    // With fileD null, the call allocates a new BIGNUM that the caller owns, hence fileDOwned.
    ASSERT_EQ(EVP_PKEY_get_bn_param(fileKey.get(), OSSL_PKEY_PARAM_RSA_D, &fileD), 1);
    BignumPtr fileDOwned(fileD);
    EXPECT_NE(BN_cmp(fileD, d.get()), 0);
}

// Relies on rsa.key holding the key packed in ossl_default.p12; a consistent d must be written
// unchanged.
TEST(Pkcs12Import, ConsistentKeyIsWrittenAsItIs) {
    FakeModule m;
    ASSERT_EQ(importFile(m, "ossl_default.p12", u"secret"), kImportDone);
    std::FILE* f = std::fopen(corpusFile("rsa.key").c_str(), "r");
    ASSERT_TRUE(f);
    EvpPkeyPtr fileKey(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    BIGNUM* d = nullptr;
    // Same ownership as above: d is freed through dOwned.
    ASSERT_EQ(EVP_PKEY_get_bn_param(fileKey.get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
    BignumPtr dOwned(d);
    EXPECT_EQ(
        BN_cmp(d,
               bn(FakeModule::find(*objectOfClass(m, CKO_PRIVATE_KEY), CKA_PRIVATE_EXPONENT)->value).get()),
        0);
}

TEST(Pkcs12Import, CertificateOnTheTokenWritesNothing) {
    std::ifstream in(corpusFile("rsa.der"), std::ios::binary);
    // Reads all of rsa.der as raw bytes; the empty braces give the end-of-stream iterator.
    const TokenCertificateList onToken{std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
    FakeModule m;
    // g_importDuplicate is a global that keeps its value between tests, so it is cleared before
    // the import sets it.
    g_importDuplicate = false;
    // A certificate matching one in onToken is reported as kImportNoSpace with the duplicate flag
    // set, and no create call is made.
    EXPECT_EQ(importFile(m, "ossl_default.p12", u"secret", onToken), kImportNoSpace);
    EXPECT_TRUE(g_importDuplicate);
    EXPECT_EQ(m.creates, 0);
}

// failingCreate is the 1-based create call made to fail, rv is the code it returns, and result is
// the import result expected.
struct FailCase {
    int failingCreate;
    CK_RV rv;
    int result;
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << "create " << c.failingCreate << " rv " << c.rv;
}

class Pkcs12Failures : public ::testing::TestWithParam<FailCase> {};

// After create n fails, the n-1 objects already made are destroyed in creation order, from handle
// 100 upward, and none remain.
TEST_P(Pkcs12Failures, LeaveNothingBehind) {
    FakeModule m;
    m.failCreate(GetParam().failingCreate, GetParam().rv);
    EXPECT_EQ(importFile(m, "ossl_default.p12", u"secret"), GetParam().result);
    EXPECT_TRUE(m.objects.empty());
    EXPECT_EQ(m.destroyed.size(), static_cast<std::size_t>(GetParam().failingCreate - 1));
    for (std::size_t i = 0; i < m.destroyed.size(); ++i)
        EXPECT_EQ(m.destroyed[i], 100 + i); // private key first, then the public key
}

// Each rv is checked only at the create position listed. For example, CKR_TEMPLATE_INCONSISTENT on
// the third create, the certificate, still maps to kImportNoSpace.
INSTANTIATE_TEST_SUITE_P(Injected, Pkcs12Failures,
                         ::testing::Values(FailCase{1, CKR_KEY_SIZE_RANGE, kImportKeySize},
                                           FailCase{1, CKR_MECHANISM_PARAM_INVALID, kImportKeySize},
                                           FailCase{1, CKR_KEY_TYPE_INCONSISTENT, kImportKeyType},
                                           FailCase{1, CKR_PIN_INCORRECT, kImportWrongPassword},
                                           FailCase{1, CKR_USER_NOT_LOGGED_IN, kImportNotLoggedIn},
                                           FailCase{2, CKR_DEVICE_MEMORY, kImportNoSpace},
                                           FailCase{2, CKR_SESSION_HANDLE_INVALID, kImportSessionInvalid},
                                           FailCase{3, CKR_DEVICE_MEMORY, kImportNoSpace},
                                           FailCase{3, CKR_TEMPLATE_INCONSISTENT, kImportNoSpace},
                                           FailCase{3, CKR_DEVICE_REMOVED, kImportTokenRemoved}));

} // namespace
