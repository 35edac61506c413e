// PKCS#12 layouts that the command-line tools do not make: nested safe-contents bags, key bags without
// a local key id, several keys. Built here with OpenSSL's PKCS#12 primitives.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "cert_factory.h"
#include "fake_module.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pkcs12_import.h"
#include "manager/certs/import/pkcs12_parser.h"
#include "manager/certs/import/pkcs12_precheck.h"
#include "temp_dir.h"

using namespace cv5::manager;

namespace {

using namespace cv5::manager::import;

// The certificate's subject is only the given CN. The factory's pointer is released into X509Ptr.
X509Ptr selfSigned(EVP_PKEY* key, const char* cn) {
    cv5test::CertSpec spec;
    spec.subject = {{"CN", cn}};
    return X509Ptr(cv5test::makeX509(spec, key).release());
}

// An empty id adds no localKeyId attribute, which is how the tests build bags that have none. The
// const_cast is there because the OpenSSL call takes a non-const pointer.
void addId(PKCS12_SAFEBAG* bag, const std::string& id) {
    if (!id.empty())
        PKCS12_add_localkeyid(bag, reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())),
                              static_cast<int>(id.size()));
}

// This makes an unencrypted PKCS#8 key bag. create0 takes the PKCS#8 structure made from the key.
PKCS12_SAFEBAG* keyBag(EVP_PKEY* key, const std::string& id) {
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_p8inf(EVP_PKEY2PKCS8(key));
    addId(bag, id);
    return bag;
}

PKCS12_SAFEBAG* certBag(X509* cert, const std::string& id) {
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create_cert(cert);
    addId(bag, id);
    return bag;
}

// The bags are pushed in the given order. That order matters for the tests that check which key
// comes first.
STACK_OF(PKCS12_SAFEBAG) * stackOf(const std::vector<PKCS12_SAFEBAG*>& bags) {
    STACK_OF(PKCS12_SAFEBAG)* s = sk_PKCS12_SAFEBAG_new_null();
    for (PKCS12_SAFEBAG* b : bags)
        sk_PKCS12_SAFEBAG_push(s, b);
    return s;
}

void appendLength(std::vector<unsigned char>& out, std::size_t len) {
    // These are the DER definite-length forms: short form below 128, 0x81 plus one byte below 256,
    // otherwise 0x82 plus two big-endian bytes. For example, 300 becomes 0x82 0x01 0x2C.
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
    } else if (len < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(len)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)});
    }
}

// A safeContentsBag (1.2.840.113549.1.12.10.1.6) holding the given bags.
PKCS12_SAFEBAG* nestedBag(const std::vector<PKCS12_SAFEBAG*>& bags) {
    // The inner bags are encoded as SafeContents and wrapped in an explicit [0] tag (0xA0) as the
    // bag value. That value goes into a SEQUENCE (0x30) after the OID bytes. The DER is then
    // parsed back, so the result can be pushed like any bag and nested again.
    SafeBagStackPtr inner(stackOf(bags));
    unsigned char* der = nullptr;
    const int len =
        ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(inner.get()), &der, ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
    std::vector<unsigned char> value;
    value.push_back(0xA0);
    appendLength(value, static_cast<std::size_t>(len));
    value.insert(value.end(), der, der + len);
    // The encoding has been copied into value, so OpenSSL's buffer is freed here.
    OPENSSL_free(der);
    const std::vector<unsigned char> oid{0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                         0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x06};
    std::vector<unsigned char> bag{0x30};
    appendLength(bag, oid.size() + value.size());
    bag.insert(bag.end(), oid.begin(), oid.end());
    bag.insert(bag.end(), value.begin(), value.end());
    const unsigned char* p = bag.data();
    return d2i_PKCS12_SAFEBAG(nullptr, &p, static_cast<long>(bag.size()));
}

// One plain data safe per entry of safes, with a MAC made with password.
Pkcs12Ptr makeFile(const std::vector<std::vector<PKCS12_SAFEBAG*>>& safes, const char* password) {
    // Each inner vector becomes one unencrypted PKCS#7 data safe. If building the file fails, null
    // is returned without a MAC, and callers assert on it.
    Pkcs7StackPtr authsafes(sk_PKCS7_new_null());
    for (const auto& bags : safes) {
        SafeBagStackPtr s(stackOf(bags));
        sk_PKCS7_push(authsafes.get(), PKCS12_pack_p7data(s.get()));
    }
    Pkcs12Ptr p12(PKCS12_add_safes(authsafes.get(), 0));
    if (p12)
        PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, 2048, nullptr);
    return p12;
}

// Password-based encryption parameters with the given iteration count; nothing is derived.
using AlgorPtr = std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)>;
// PBES2 gives AES-256-CBC with an HMAC-SHA256 PRF; otherwise the PKCS#12 SHA-1 triple-DES scheme
// is used. The salt is left for OpenSSL to choose.
AlgorPtr pbeParams(bool pbes2, int iterations) {
    return AlgorPtr(
        pbes2 ? PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, nullptr, 0, nullptr, NID_hmacWithSHA256)
              : PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, iterations, nullptr, 0),
        X509_ALGOR_free);
}

// PBES2 parameters with scrypt's cost N, r and p, written out by hand: OpenSSL's own helper refuses to
// write what it would not derive. Nothing is derived.
AlgorPtr scryptParams(uint64_t n, uint64_t r, uint64_t p) {
    // The salt ("saltsalt") and the zero IV are fixed, because only the parameters are read before
    // the checks under test.
    SCRYPT_PARAMS* sp = SCRYPT_PARAMS_new();
    ASN1_OCTET_STRING_set(sp->salt, reinterpret_cast<const unsigned char*>("saltsalt"), 8);
    ASN1_INTEGER_set_uint64(sp->costParameter, n);
    ASN1_INTEGER_set_uint64(sp->blockSize, r);
    ASN1_INTEGER_set_uint64(sp->parallelizationParameter, p);
    PBE2PARAM* pbe2 = PBE2PARAM_new();
    // ASN1_item_pack encodes the scrypt parameters into a new string, which is why sp and pbe2 can
    // be freed after packing.
    X509_ALGOR_set0(pbe2->keyfunc, OBJ_nid2obj(NID_id_scrypt), V_ASN1_SEQUENCE,
                    ASN1_item_pack(sp, ASN1_ITEM_rptr(SCRYPT_PARAMS), nullptr));
    ASN1_OCTET_STRING* iv = ASN1_OCTET_STRING_new();
    const unsigned char zeros[16] = {};
    ASN1_OCTET_STRING_set(iv, zeros, sizeof zeros);
    // set0 hands iv over to pbe2, so it is freed together with pbe2 below.
    X509_ALGOR_set0(pbe2->encryption, OBJ_nid2obj(NID_aes_256_cbc), V_ASN1_OCTET_STRING, iv);
    AlgorPtr alg(X509_ALGOR_new(), X509_ALGOR_free);
    X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_pbes2), V_ASN1_SEQUENCE,
                    ASN1_item_pack(pbe2, ASN1_ITEM_rptr(PBE2PARAM), nullptr));
    PBE2PARAM_free(pbe2);
    SCRYPT_PARAMS_free(sp);
    return alg;
}

// A shrouded key bag whose (junk) ciphertext claims the given encryption parameters.
PKCS12_SAFEBAG* shroudedBag(const X509_ALGOR* params) {
    // X509_SIG_getm gives pointers into sig, so the copy and the set write the parameters and the
    // four junk bytes into sig itself. The id "1" pairs the bag with certBag(certA, "1").
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* data = nullptr;
    X509_SIG_getm(sig, &alg, &data);
    X509_ALGOR_copy(alg, params);
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>("junk"), 4);
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_pkcs8(sig);
    addId(bag, "1");
    return bag;
}

PKCS12_SAFEBAG* shroudedBag(bool pbes2, int iterations) {
    return shroudedBag(pbeParams(pbes2, iterations).get());
}

// A file of one encrypted safe (junk content) that claims the given encryption parameters; no MAC.
Pkcs12Ptr encryptedSafeFile(const X509_ALGOR* params) {
    // The encrypted-data fields are filled by hand: data content type, the given algorithm and
    // four junk bytes. Without a MAC, opening this safe is the only place where a key would be
    // derived.
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_encrypted);
    p7->d.encrypted->enc_data->content_type = OBJ_nid2obj(NID_pkcs7_data);
    X509_ALGOR_copy(p7->d.encrypted->enc_data->algorithm, params);
    p7->d.encrypted->enc_data->enc_data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(p7->d.encrypted->enc_data->enc_data, reinterpret_cast<const unsigned char*>("junk"),
                          4);
    Pkcs7StackPtr authsafes(sk_PKCS7_new_null());
    sk_PKCS7_push(authsafes.get(), p7);
    return Pkcs12Ptr(PKCS12_add_safes(authsafes.get(), 0));
}

// Key and certificate, the key encrypted with scrypt at N = 1024, r = 8, p = 16 under "pw"; null on error.
Pkcs12Ptr scryptKeyFile(EVP_PKEY* key, X509* cert) {
    // With N = 1024 and r = 8, 128·r·N is 1 MiB and N·r·p is 131,072, both below every refused
    // case in this file.
    X509_ALGOR* alg = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1024, 8, 16);
    if (!alg)
        return nullptr;
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    X509_SIG* sig = PKCS8_set0_pbe("pw", 2, p8, alg);
    // PKCS8_set0_pbe has encrypted the encoded key into sig, so the unencrypted structure is no
    // longer needed.
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!sig)
        return nullptr;
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_pkcs8(sig);
    addId(bag, "1");
    return makeFile({{bag, certBag(cert, "1")}}, "pw");
}

class CraftedPkcs12 : public ::testing::Test {
protected:
    // The keys and certificates are made once for the suite and shared by every test here and in
    // Pkcs12Precheck, which derives from this fixture. TearDownTestSuite frees them.
    static void SetUpTestSuite() {
        keyA = cv5test::makeKey(1024).release();
        keyB = cv5test::makeKey(1024).release();
        certA = selfSigned(keyA, "Key A").release();
        certB = selfSigned(keyB, "Key B").release();
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(keyA);
        EVP_PKEY_free(keyB);
        X509_free(certA);
        X509_free(certB);
    }
    // "pw" with length 2 is the password that makeFile uses for the MAC.
    static bool parse(PKCS12* p12, Pkcs12Contents& out) { return ParsePkcs12(p12, "pw", 2, out); }

    static EVP_PKEY* keyA;
    static EVP_PKEY* keyB;
    static X509* certA;
    static X509* certB;
};
EVP_PKEY* CraftedPkcs12::keyA = nullptr;
EVP_PKEY* CraftedPkcs12::keyB = nullptr;
X509* CraftedPkcs12::certA = nullptr;
X509* CraftedPkcs12::certB = nullptr;

TEST_F(CraftedPkcs12, NestedSafeContentsAreWalkedForKeysAndCertificates) {
    // The first safe holds certB (id "2") and a second nesting level with certA (id "1"). The
    // second safe holds keyA (id "1") in a nested bag. The parser has to go through both levels,
    // pair keyA with certA and put certB into others.
    Pkcs12Ptr p12 = makeFile({{nestedBag({certBag(certB, "2"), nestedBag({certBag(certA, "1")})})},
                              {nestedBag({keyBag(keyA, "1")})}},
                             "pw");
    ASSERT_TRUE(p12);
    Pkcs12Contents out;
    ASSERT_TRUE(parse(p12.get(), out));
    ASSERT_TRUE(out.key);
    ASSERT_TRUE(out.cert);
    EXPECT_EQ(cv5test::commonName(out.cert.get()), "Key A");
    EXPECT_EQ(X509_check_private_key(out.cert.get(), out.key.get()), 1);
    ASSERT_EQ(out.others.size(), 1u);
    EXPECT_EQ(cv5test::commonName(out.others[0].get()), "Key B");
}

TEST_F(CraftedPkcs12, TheFirstKeyIdDecidesWhichKeyAndCertificateBelongTogether) {
    // certB comes before certA, but keyA is the first key and its id "1" picks certA. keyB is not
    // taken, and certB ends up as the one entry in others.
    Pkcs12Ptr p12 =
        makeFile({{certBag(certB, "2"), certBag(certA, "1")}, {keyBag(keyA, "1"), keyBag(keyB, "2")}}, "pw");
    Pkcs12Contents out;
    ASSERT_TRUE(parse(p12.get(), out));
    ASSERT_TRUE(out.key && out.cert);
    EXPECT_EQ(cv5test::commonName(out.cert.get()), "Key A");
    EXPECT_EQ(X509_check_private_key(out.cert.get(), out.key.get()), 1);
    EXPECT_EQ(out.others.size(), 1u);
}

TEST_F(CraftedPkcs12, KeyBagWithoutLocalKeyIdIsNotTaken) {
    // The id-less key is skipped and the parse still succeeds, leaving out.key empty.
    Pkcs12Ptr p12 = makeFile({{keyBag(keyA, ""), certBag(certA, "1")}}, "pw");
    Pkcs12Contents out;
    ASSERT_TRUE(parse(p12.get(), out));
    EXPECT_FALSE(out.key);
}

TEST_F(CraftedPkcs12, FriendlyNameAndKeyIdTravelWithTheCertificate) {
    PKCS12_SAFEBAG* cert = certBag(certA, "1");
    // The friendly name and the local key id are expected on the parsed X509 as its alias and
    // keyid.
    PKCS12_add_friendlyname_asc(cert, "Alias A", -1);
    Pkcs12Ptr p12 = makeFile({{keyBag(keyA, "1"), cert}}, "pw");
    Pkcs12Contents out;
    ASSERT_TRUE(parse(p12.get(), out));
    ASSERT_TRUE(out.cert);
    int len = 0;
    const unsigned char* alias = X509_alias_get0(out.cert.get(), &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(len)), "Alias A");
    const unsigned char* id = X509_keyid_get0(out.cert.get(), &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), static_cast<std::size_t>(len)), "1");
}

TEST_F(CraftedPkcs12, NestedFileImportsAsOneContainer) {
    Pkcs12Ptr p12 = makeFile({{nestedBag({keyBag(keyA, "1"), certBag(certA, "1")})}}, "pw");
    cv5test::TempDir dir;
    const std::string path = (dir.path() / "nested.p12").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(i2d_PKCS12_fp(f, p12.get()), 1);
    std::fclose(f);
    cv5test::FakeModule m;
    // Session handle 1 and container "C" go to the fake module. A key pair import leaves three
    // objects on it.
    EXPECT_EQ(ImportPkcs12File(m.functions(), 1, path, Pkcs12Password::fromBytes("pw"), {}, "C", 0),
              kImportDone);
    EXPECT_EQ(m.objects.size(), 3u);
}

TEST_F(CraftedPkcs12, CertificateOfAnotherKeyIsRefused) {
    // Same local key id on a certificate that does not belong to the key.
    Pkcs12Ptr p12 = makeFile({{keyBag(keyA, "1"), certBag(certB, "1")}}, "pw");
    cv5test::TempDir dir;
    const std::string path = (dir.path() / "mismatch.p12").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(i2d_PKCS12_fp(f, p12.get()), 1);
    std::fclose(f);
    cv5test::FakeModule m;
    // The id matches but the key does not, so the file is refused with kImportNotSupported before
    // any object is created.
    EXPECT_EQ(ImportPkcs12File(m.functions(), 1, path, Pkcs12Password::fromBytes("pw"), {}, "C", 0),
              kImportNotSupported);
    EXPECT_EQ(m.creates, 0);
}

// Huge iteration counts would keep the import busy for minutes per password form: such files are
// refused with the wrong-password result before any key is derived (the test would hang otherwise).
TEST_F(CraftedPkcs12, HugeIterationCountsAreRefusedBeforeAnyDerivation) {
    // The MAC case at 10,000,001 iterations is named as just above the bound. The scrypt cases
    // give N·r·p = 16384·8·33 = 4,325,376 (with p = 32 it would be 2^22) and 128·r·N = 128·8·32768
    // = 32 MiB. With N = 2^62, 128·r·N is 2^72, which does not fit in 64 bits.
    struct Case {
        const char* name;
        std::function<Pkcs12Ptr()> make;
    } cases[] = {
        {"MAC 2^31-1",
         [] {
             Pkcs12Ptr p = makeFile({{keyBag(keyA, "1"), certBag(certA, "1")}}, "pw");
             // After the file is built, the MAC parameters are rewritten with the given iteration
             // count and SHA-256.
             PKCS12_setup_mac(p.get(), INT_MAX, nullptr, 0, EVP_sha256());
             return p;
         }},
        {"MAC just above the bound",
         [] {
             Pkcs12Ptr p = makeFile({{keyBag(keyA, "1"), certBag(certA, "1")}}, "pw");
             PKCS12_setup_mac(p.get(), 10'000'001, nullptr, 0, EVP_sha256());
             return p;
         }},
        {"shrouded key, PKCS#12 PBE",
         [] {
             return makeFile({{shroudedBag(false, INT_MAX), certBag(certA, "1")}}, "pw");
         }},
        {"shrouded key, PBES2",
         [] {
             return makeFile({{shroudedBag(true, INT_MAX), certBag(certA, "1")}}, "pw");
         }},
        {"shrouded key in a nested bag",
         [] {
             return makeFile({{nestedBag({shroudedBag(true, INT_MAX)}), certBag(certA, "1")}}, "pw");
         }},
        {"encrypted safe", [] { return encryptedSafeFile(pbeParams(false, INT_MAX).get()); }},
        // scrypt: N = 2^14 and r = 8 as usual, but p = 1024 would take most of a minute.
        {"shrouded key, scrypt p = 1024",
         [] {
             return makeFile({{shroudedBag(scryptParams(16384, 8, 1024).get()), certBag(certA, "1")}}, "pw");
         }},
        {"shrouded key, scrypt work just above the bound",
         [] {
             return makeFile({{shroudedBag(scryptParams(16384, 8, 33).get()), certBag(certA, "1")}}, "pw");
         }},
        {"shrouded key, scrypt memory above 32 MiB",
         [] {
             return makeFile({{shroudedBag(scryptParams(32768, 8, 1).get()), certBag(certA, "1")}}, "pw");
         }},
        {"shrouded key, scrypt N that overflows the product",
         [] {
             return makeFile(
                 {{shroudedBag(scryptParams(uint64_t(1) << 62, 8, 8).get()), certBag(certA, "1")}}, "pw");
         }},
        {"encrypted safe, scrypt p = 1024",
         [] { return encryptedSafeFile(scryptParams(16384, 8, 1024).get()); }},
    };
    cv5test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pkcs12Ptr p12 = c.make();
        ASSERT_TRUE(p12);
        Pkcs12Contents out;
        // The parser refuses these files on its own, not only the import.
        EXPECT_FALSE(parse(p12.get(), out));
        // Every case writes the same path, overwriting the previous file.
        const std::string path = (dir.path() / "huge.p12").string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(i2d_PKCS12_fp(f, p12.get()), 1);
        std::fclose(f);
        // A new fake module for each case means creates counts only this case's objects.
        cv5test::FakeModule m;
        // The password forms of an empty password too.
        EXPECT_EQ(ImportPkcs12File(m.functions(), 1, path, Pkcs12Password::fromBytes("pw"), {}, "C", 0),
                  kImportWrongPassword);
        EXPECT_EQ(ImportPkcs12File(m.functions(), 1, path, Pkcs12Password::fromBytes(""), {}, "C", 0),
                  kImportWrongPassword);
        EXPECT_EQ(m.creates, 0);
    }
}

} // namespace

namespace {

// The bound leaves scrypt at its usual work alone: such a key imports.
TEST_F(CraftedPkcs12, ScryptKeyAtTheUsualWorkImports) {
    // This key uses N = 1024, r = 8, p = 16, far below the refused scrypt cases, and it must still
    // parse with a matching key and certificate.
    Pkcs12Ptr p12 = scryptKeyFile(keyA, certA);
    ASSERT_TRUE(p12);
    Pkcs12Contents out;
    ASSERT_TRUE(parse(p12.get(), out));
    ASSERT_TRUE(out.key && out.cert);
    EXPECT_EQ(X509_check_private_key(out.cert.get(), out.key.get()), 1);
}

} // namespace

// The pre-check: one file per way a file can fail the token, read as the import reads it.
namespace {

// range is the RSA key size the token accepts; an empty range means no size check. A null make
// stands for a file that is not PKCS#12 at all.
struct PrecheckCase {
    const char* name;
    std::function<Pkcs12Ptr()> make; // null: a file that is no PKCS#12
    const char* password;
    std::optional<RsaSizeRange> range;
    PrecheckVerdict verdict;
};

class Pkcs12Precheck : public CraftedPkcs12 {
protected:
    // Every call writes the same file in dir_. A null p12 writes plain text instead, for the
    // NotPkcs12 case.
    std::string write(PKCS12* p12) {
        const std::string path = dir_.str() + "/file.p12";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_TRUE(f);
        if (p12)
            EXPECT_EQ(i2d_PKCS12_fp(f, p12), 1);
        else
            std::fputs("not a PKCS#12 file", f);
        std::fclose(f);
        return path;
    }
    Pkcs12Overview check(PKCS12* p12, const char* password, std::optional<RsaSizeRange> range = {}) {
        return precheckPkcs12(write(p12), Pkcs12Password::fromBytes(password), range);
    }
    cv5test::TempDir dir_{"cv5precheck"};
};

// This is an algorithm object without parameters that OpenSSL has no cipher for.
AlgorPtr unknownPbe() {
    AlgorPtr alg(X509_ALGOR_new(), X509_ALGOR_free);
    X509_ALGOR_set0(alg.get(), OBJ_txt2obj("1.2.840.113549.1.12.1.99", 1), V_ASN1_UNDEF, nullptr);
    return alg;
}

TEST_F(Pkcs12Precheck, EachReasonIsToldApart) {
    cv5test::KeyPtr ecKey = cv5test::makeKey(); // EC P-256
    ASSERT_TRUE(ecKey);
    EVP_PKEY* ec = ecKey.get();
    X509Ptr ecCert = selfSigned(ec, "EC key");
    // Each case changes one thing from the first, importable file. keyA is 1024 bits, inside 512
    // to 4096 but outside 2048 to 4096. The undecryptable key keeps 2048 iterations, below the
    // bound, so its failure shows as Unreadable and not as UnsupportedAlgorithm. The EC lambdas
    // capture ec and ecCert by reference, and both live through the loop.
    const PrecheckCase cases[] = {
        {"key and certificate",
         [] {
             return makeFile({{keyBag(keyA, "1"), certBag(certA, "1")}}, "pw");
         },
         "pw", RsaSizeRange{512, 4096}, PrecheckVerdict::Importable},
        {"wrong password",
         [] {
             return makeFile({{keyBag(keyA, "1"), certBag(certA, "1")}}, "pw");
         },
         "nope", std::nullopt, PrecheckVerdict::WrongPassword},
        {"certificates only",
         [] {
             return makeFile({{certBag(certA, "1"), certBag(certB, "")}}, "pw");
         },
         "pw", std::nullopt, PrecheckVerdict::NoKey},
        {"key without its certificate", [] { return makeFile({{keyBag(keyA, "1")}}, "pw"); }, "pw",
         std::nullopt, PrecheckVerdict::NoCertificate},
        {"EC key",
         [&] {
             return makeFile({{keyBag(ec, "1"), certBag(ecCert.get(), "1")}}, "pw");
         },
         "pw", std::nullopt, PrecheckVerdict::KeyNotRsa},
        {"RSA 1024 on a token of 2048 to 4096",
         [] {
             return makeFile({{keyBag(keyA, "1"), certBag(certA, "1")}}, "pw");
         },
         "pw", RsaSizeRange{2048, 4096}, PrecheckVerdict::KeySizeOutside},
        {"scrypt beyond the bound",
         [] {
             return makeFile({{shroudedBag(scryptParams(16384, 8, 1024).get()), certBag(certA, "1")}}, "pw");
         },
         "pw", std::nullopt, PrecheckVerdict::UnsupportedAlgorithm},
        {"encryption algorithm unknown to OpenSSL",
         [] {
             return makeFile({{shroudedBag(unknownPbe().get()), certBag(certA, "1")}}, "pw");
         },
         "pw", std::nullopt, PrecheckVerdict::UnsupportedAlgorithm},
        // The MAC checks with the password, so it is the key that does not decrypt.
        {"right password, key that does not decrypt",
         [] {
             return makeFile({{shroudedBag(false, 2048), certBag(certA, "1")}}, "pw");
         },
         "pw", std::nullopt, PrecheckVerdict::Unreadable},
        {"certificate of another key",
         [] {
             return makeFile({{keyBag(keyA, "1"), certBag(certB, "1")}}, "pw");
         },
         "pw", std::nullopt, PrecheckVerdict::CertificateMismatch},
        {"no PKCS#12 at all", nullptr, "pw", std::nullopt, PrecheckVerdict::NotPkcs12},
    };
    for (const PrecheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pkcs12Ptr p12 = c.make ? c.make() : Pkcs12Ptr();
        // A case with a maker must produce a file; only the no-PKCS#12 case has none.
        ASSERT_TRUE(p12 || !c.make);
        EXPECT_EQ(check(p12.get(), c.password, c.range).verdict, c.verdict);
    }
}

TEST_F(Pkcs12Precheck, MissingFileIsToldApart) {
    // No file is ever written at this path.
    EXPECT_EQ(precheckPkcs12(dir_.str() + "/absent.p12", Pkcs12Password::fromBytes("pw"), {}).verdict,
              PrecheckVerdict::FileNotFound);
}

// A file as the usual tools make it: a shrouded key in a plain part, the certificates in an encrypted one.
TEST_F(Pkcs12Precheck, OverviewNamesKeyCertificatesAndEveryProtection) {
    // sk_X509_free frees only the stack and not certB, which belongs to the suite. PKCS12_create
    // encrypts the key with AES-256-CBC and the certificates with AES-128-CBC, both at 3000
    // iterations, and uses 2500 MAC iterations.
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, certB);
    Pkcs12Ptr p12(
        PKCS12_create("pw", "entry", keyA, certA, chain, NID_aes_256_cbc, NID_aes_128_cbc, 3000, 2500, 0));
    sk_X509_free(chain);
    ASSERT_TRUE(p12);
    const Pkcs12Overview o = check(p12.get(), "pw");
    EXPECT_EQ(o.verdict, PrecheckVerdict::Importable);
    EXPECT_EQ(o.keyType, "RSA");
    EXPECT_EQ(o.keyBits, 1024);
    EXPECT_EQ(o.subject, "CN=Key A");
    EXPECT_FALSE(o.notBefore.empty());
    EXPECT_NE(o.notBefore, o.notAfter);
    // certB is the one certificate besides the key's own.
    EXPECT_EQ(o.furtherCertificates, 1);
    ASSERT_TRUE(o.mac);
    EXPECT_EQ(o.mac->iterations, 2500u);
    // The encrypted part's own algorithm, then the key's (in the plain part) and none twice.
    ASSERT_EQ(o.encryption.size(), 2u);
    std::vector<std::string> names;
    for (const Protection& p : o.encryption) {
        EXPECT_EQ(p.iterations, 3000u) << p.algorithm;
        names.push_back(p.algorithm);
    }
    EXPECT_NE(std::find_if(names.begin(), names.end(),
                           [](const std::string& n) { return n.find("aes-256-cbc") != std::string::npos; }),
              names.end())
        << names[0] << " / " << names[1];
}

// A key inside an encrypted part: its own protection is read once the part is open.
TEST_F(Pkcs12Precheck, KeyInsideAnEncryptedPartShowsBothProtections) {
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    // The key is shrouded with AES-256-CBC at 1500 iterations, and both bags get id "1" so that
    // the key and the certificate pair up.
    ASSERT_TRUE(PKCS12_add_key(&bags, keyA, 0, 1500, NID_aes_256_cbc, "pw"));
    PKCS12_SAFEBAG* cert = PKCS12_add_cert(&bags, certA);
    ASSERT_TRUE(cert);
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i)
        addId(sk_PKCS12_SAFEBAG_value(bags, i), "1");
    STACK_OF(PKCS7)* safes = nullptr;
    // The safe holding both bags is encrypted with AES-128-CBC at 1200 iterations, so the key's
    // own protection only becomes readable after this part is decrypted.
    ASSERT_TRUE(PKCS12_add_safe(&safes, bags, NID_aes_128_cbc, 1200, "pw"));
    // add_safe and add_safes have encoded their input, so the bag stack and the safe stack are
    // freed with their elements right away.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    Pkcs12Ptr p12(PKCS12_add_safes(safes, 0));
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ASSERT_TRUE(p12);
    ASSERT_EQ(PKCS12_set_mac(p12.get(), "pw", -1, nullptr, 0, 1000, nullptr), 1);
    const Pkcs12Overview o = check(p12.get(), "pw");
    EXPECT_EQ(o.verdict, PrecheckVerdict::Importable);
    ASSERT_EQ(o.encryption.size(), 2u);
    EXPECT_FALSE(o.encryption[0].key);
    EXPECT_EQ(o.encryption[0].iterations, 1200u); // the part
    EXPECT_TRUE(o.encryption[1].key);
    EXPECT_EQ(o.encryption[1].iterations, 1500u); // the key inside it
    ASSERT_TRUE(o.mac);
    EXPECT_EQ(o.mac->iterations, 1000u);
}

TEST_F(Pkcs12Precheck, ScryptParametersAreShown) {
    Pkcs12Ptr p12 = scryptKeyFile(keyA, certA);
    ASSERT_TRUE(p12);
    const Pkcs12Overview o = check(p12.get(), "pw");
    EXPECT_EQ(o.verdict, PrecheckVerdict::Importable);
    ASSERT_EQ(o.encryption.size(), 1u);
    // These values are the ones scryptKeyFile writes: N = 1024, r = 8, p = 16.
    EXPECT_TRUE(o.encryption[0].scrypt);
    EXPECT_EQ(o.encryption[0].n, 1024u);
    EXPECT_EQ(o.encryption[0].r, 8u);
    EXPECT_EQ(o.encryption[0].p, 16u);
}

} // namespace
