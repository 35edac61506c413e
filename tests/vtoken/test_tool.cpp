// cv5token: input checking, imports, settings, fault injection, and a
// standard PKCS#11 client reading the token through the module.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cert_factory.h"
#include "client_environment.h"
#include "vtoken_test.h"

namespace cv5test {
namespace {

using Bytes = std::vector<uint8_t>;

struct Pki {
    KeyPtr key;
    X509Ptr cert;
};

// A self-signed RSA certificate with the given common name.
void makeCertificate(Pki& pki, const std::string& cn, int bits = 1024) {
    // Each certificate made here is self-signed by its own key and always carries serial 7. An
    // ASSERT inside this void helper only leaves the helper, so the caller keeps running with
    // whatever was set.
    pki.key = makeKey(bits);
    ASSERT_TRUE(pki.key);
    CertSpec spec;
    spec.subject = {{"CN", cn}};
    spec.serial = 7;
    pki.cert = makeX509(spec, pki.key.get());
    ASSERT_TRUE(pki.cert);
}

// i2d_X509 with a null output pointer makes OpenSSL allocate the DER buffer itself, so the buffer
// is released with OPENSSL_free and not delete.
void writeDer(const Pki& pki, const std::string& path) {
    unsigned char* der = nullptr;
    int n = i2d_X509(pki.cert.get(), &der);
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before the tool reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
}

// The zero arguments let OpenSSL pick its default key and certificate encryption, iteration counts
// and MAC. The fixed "alias" becomes the friendly name of the bags.
void writeP12(const Pki& pki, const std::string& path, const std::string& password) {
    PKCS12* p12 =
        PKCS12_create(password.c_str(), "alias", pki.key.get(), pki.cert.get(), nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    PKCS12_free(p12);
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so a
// search in it finds nothing.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Tool = ModuleTest;

// One command line and the exit code it must give. In the table below, 2 goes with malformed or
// unknown arguments and 1 with well-formed commands that fail against the stored tokens or files.
struct BadInput {
    std::vector<std::string> args;
    int exitCode;
};

TEST_F(Tool, BadInputIsRefusedWithAMessageAndExitCode) {
    // TOOL-1 must exist in slot 1 so that the set and add-object cases get past the token lookup
    // to the bad option, and so that the duplicate create fails with 1.
    createToken("TOOL-1", 1);
    // For example, an empty serial and a 17-character serial are both usage errors. A slot number
    // of 9 and a non-numeric memory size are refused the same way.
    const BadInput cases[] = {
        {{}, 2},
        {{"bogus"}, 2},
        {{"create"}, 2},
        {{"create", "--serial", ""}, 2},
        {{"create", "--serial", "12345678901234567"}, 2},
        {{"create", "--serial", "X", "--slot", "9"}, 2},
        {{"create", "--serial", "X", "--memory", "lots"}, 2},
        {{"insert", "--serial", "TOOL-1"}, 2},
        {{"remove"}, 2},
        {{"set", "--serial", "TOOL-1", "--flag", "bogus=on"}, 2},
        {{"set", "--serial", "TOOL-1", "--flag", "login-required=maybe"}, 2},
        {{"add-object", "--serial", "TOOL-1", "--class", "weird"}, 2},
        {{"add-object", "--serial", "TOOL-1", "--class", "data", "--attr", "0x11=abc"}, 2},
        {{"fault", "--function", "C_Nothing", "--code", "0x5"}, 2},
        {{"event", "--slot", "1"}, 2},
        {{"list", "--extra"}, 2},
        {{"create", "--serial", "TOOL-1"}, 1},
        {{"insert", "--serial", "MISSING", "--slot", "2"}, 1},
        {{"objects", "--serial", "MISSING"}, 1},
        {{"import", "--serial", "TOOL-1", "--file", "/nonexistent/file.cer"}, 1},
    };
    for (const auto& c : cases) {
        // Every case must also print something, so a refusal is never silent.
        auto r = run(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        // The joined arguments label each failing case in the test output.
        EXPECT_EQ(r.exitCode, c.exitCode) << joined << "\n" << r.output;
        EXPECT_FALSE(r.output.empty()) << joined;
    }
    // A second token in an occupied slot is refused without creating it.
    auto r = run({"create", "--serial", "TOOL-2", "--slot", "1"});
    // Besides the exit code, the listing must not mention TOOL-2, which shows that a refused
    // create leaves no half-made token behind.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(run({"list"}).output.find("TOOL-2"), std::string::npos);
    // PINs of the wrong length.
    r = run({"create", "--serial", "TOOL-3"}, {{"CV5TOKEN_USER_PIN", "short"}});
    // The PIN "short" is taken from the environment, and its length alone makes the command a
    // usage error.
    EXPECT_EQ(r.exitCode, 2) << r.output;
}

TEST_F(Tool, PinsAreNeverShownNorStoredInTheClear) {
    const std::string so = "So-Secret-9", user = "Us-Secret-7";
    // The fourth argument is fed to the program as standard input, one "name=value" line per PIN.
    auto created = runProgram(binPath("cv5token"), {"create", "--serial", "SECRET-2", "--pins-from-stdin"},
                              {}, "so=" + so + "\nuser=" + user + "\n");
    ASSERT_EQ(created.exitCode, 0) << created.output;
    std::string everything =
        created.output + run({"list"}).output + run({"objects", "--serial", "SECRET-2"}).output;
    EXPECT_EQ(everything.find(so), std::string::npos);
    EXPECT_EQ(everything.find(user), std::string::npos);
    // directory_iterator is not recursive, so only files directly in the state directory are
    // searched for the PINs.
    for (const auto& entry : std::filesystem::directory_iterator(stateDir())) {
        const std::string content = slurp(entry.path());
        EXPECT_EQ(content.find(so), std::string::npos) << entry.path();
        EXPECT_EQ(content.find(user), std::string::npos) << entry.path();
    }
    // Logging in with the user PIN afterwards proves the PIN was stored in some form, so the
    // searches above do not pass merely because nothing was kept.
    insert("SECRET-2", 1);
    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    EXPECT_EQ(loginUser(f(), s, user), CKR_OK);
}

TEST_F(Tool, ImportsEcKeysThatTheModuleSignsWith) {
    const struct {
        const char* curve;
        Bytes params;
        size_t pointBytes; // CKA_EC_POINT: DER OCTET STRING of the uncompressed point
        size_t fieldBytes;
    } curves[] = {
        {"P-256", {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 67, 32},
        // The point is longer than 127 bytes: the long length form.
        {"P-521", {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23}, 136, 66},
    };
    CK_SLOT_ID slot = 0;
    for (const auto& c : curves) {
        SCOPED_TRACE(c.curve);
        const std::string serial = std::string("IMP-EC-") + c.curve;
        createToken(serial, ++slot);
        Pki pki;
        // EVP_EC_gen makes a fresh key on the named curve, and the certificate is signed with that
        // key.
        pki.key.reset(EVP_EC_gen(c.curve));
        CertSpec spec;
        spec.subject = {{"CN", "Erin Example"}};
        pki.cert = makeX509(spec, pki.key.get());
        ASSERT_TRUE(pki.cert);
        // Both iterations write the same file name, and the second import overwrites the first
        // curve's file.
        const std::string p12 = (tempDir().path() / "erin.p12").string();
        writeP12(pki, p12, "p12-pass");
        auto r = run({"import", "--serial", serial, "--file", p12}, {{"CV5TOKEN_P12_PASSWORD", "p12-pass"}});
        ASSERT_EQ(r.exitCode, 0) << r.output;

        // The module is loaded only after the import, so it reads the new objects. The p11.reset()
        // at the end of the loop releases it before the next curve loads it again.
        load();
        CK_SESSION_HANDLE s = openSession(f(), slot);
        ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
        CK_ULONG privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
        auto privs = findAll(f(), s, {{CKA_CLASS, &privClass, sizeof privClass}});
        auto pubs = findAll(f(), s, {{CKA_CLASS, &pubClass, sizeof pubClass}});
        ASSERT_EQ(privs.size(), 1u);
        ASSERT_EQ(pubs.size(), 1u);
        EXPECT_EQ(readAttr(f(), s, pubs[0], CKA_EC_PARAMS), c.params);
        // The attribute holds the uncompressed point 04||X||Y wrapped in an OCTET STRING. For
        // P-256 that is 1+2*32=65 bytes plus tag and one length byte, 67 in total. For P-521 it is
        // 1+2*66=133, over 127, so the header is tag, 0x81 and a length byte, 136 in total.
        EXPECT_EQ(readAttr(f(), s, pubs[0], CKA_EC_POINT).size(), c.pointBytes);
        CK_RV rv = CKR_OK;
        // Passing an rv pointer makes readAttr report the return value instead of failing. The
        // private value must be withheld as sensitive.
        readAttr(f(), s, privs[0], CKA_VALUE, &rv);
        EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
        CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
        // A PKCS#11 ECDSA signature is r||s, each one field wide: 64 bytes for P-256 and 132 for
        // P-521. n goes in as the buffer size and comes back as the length written.
        Bytes data{1, 2, 3}, sig(2 * c.fieldBytes);
        CK_ULONG n = sig.size();
        ASSERT_EQ(f()->C_SignInit(s, &m, privs[0]), CKR_OK);
        ASSERT_EQ(f()->C_Sign(s, data.data(), data.size(), sig.data(), &n), CKR_OK);
        // The token's own public key checks the signature over n bytes, so both halves of the
        // imported pair are used.
        ASSERT_EQ(f()->C_VerifyInit(s, &m, pubs[0]), CKR_OK);
        EXPECT_EQ(f()->C_Verify(s, data.data(), data.size(), sig.data(), n), CKR_OK);
        p11.reset();
    }
}

// The plain DER certificate is imported first and the PKCS#12 file after it. The counts below (two
// certificates, one key of each kind) hold only if the import with the wrong password adds
// nothing.
TEST_F(Tool, ImportsCertificatesAndPkcs12FilesInTheManagersShapes) {
    createToken("IMP-1", 1);
    Pki pki;
    makeCertificate(pki, "Alice Example");
    const std::string der = (tempDir().path() / "alice.cer").string();
    const std::string p12 = (tempDir().path() / "alice.p12").string();
    writeDer(pki, der);
    writeP12(pki, p12, "p12-pass");

    auto r = run({"import", "--serial", "IMP-1", "--file", der});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = run({"import", "--serial", "IMP-1", "--file", p12}, {{"CV5TOKEN_P12_PASSWORD", "wrong"}});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    r = run({"import", "--serial", "IMP-1", "--file", p12}, {{"CV5TOKEN_P12_PASSWORD", "p12-pass"}});
    ASSERT_EQ(r.exitCode, 0) << r.output;

    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    CK_ULONG certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
    auto certs = findAll(f(), s, {{CKA_CLASS, &certClass, sizeof certClass}});
    ASSERT_EQ(certs.size(), 2u);
    auto privs = findAll(f(), s, {{CKA_CLASS, &privClass, sizeof privClass}});
    auto pubs = findAll(f(), s, {{CKA_CLASS, &pubClass, sizeof pubClass}});
    ASSERT_EQ(privs.size(), 1u);
    ASSERT_EQ(pubs.size(), 1u);

    // The test relies on objects being found in the order they were created: certs[0] is the bare
    // DER certificate, whose label is its common name.
    auto label = readAttr(f(), s, certs[0], CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "Alice Example");
    // The container: one GUID as CKA_ID, another with its NUL as container name, on all three.
    auto id = readAttr(f(), s, privs[0], CKA_ID);
    auto name = readAttr(f(), s, privs[0], CKA_VENDOR_CONTAINER_NAME);
    // 36 bytes is the hyphenated text form of a GUID. The container name is that length plus a
    // terminating NUL.
    EXPECT_EQ(id.size(), 36u);
    ASSERT_EQ(name.size(), 37u);
    EXPECT_EQ(name.back(), 0);
    // Stripping the NUL and comparing shows that the two GUIDs are different values.
    EXPECT_NE(id, Bytes(name.begin(), name.end() - 1));
    EXPECT_EQ(readAttr(f(), s, pubs[0], CKA_ID), id);
    EXPECT_EQ(readAttr(f(), s, certs[1], CKA_ID), id);
    EXPECT_EQ(readAttr(f(), s, certs[1], CKA_VENDOR_CONTAINER_NAME), name);
    // The bare certificate came without a key, so it must not share the key pair's container id.
    EXPECT_NE(readAttr(f(), s, certs[0], CKA_ID), id);
    EXPECT_EQ(readAttr(f(), s, pubs[0], CKA_MODULUS), readAttr(f(), s, privs[0], CKA_MODULUS));

    // A key larger than the token takes is refused, nothing is written.
    Pki big;
    // A 2304-bit RSA key is made here, larger than the token accepts.
    makeCertificate(big, "Too Big", 2304);
    const std::string bigP12 = (tempDir().path() / "big.p12").string();
    writeP12(big, bigP12, "p12-pass");
    r = run({"import", "--serial", "IMP-1", "--file", bigP12}, {{"CV5TOKEN_P12_PASSWORD", "p12-pass"}});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    // An empty template matches every object visible to the session. The 4 objects are the two
    // certificates and the first pair, so the refused import wrote nothing.
    EXPECT_EQ(findAll(f(), s, {}).size(), 4u);
}

// A PKCS#12 file with the key encrypted under encrypt and the certificate in the clear, MAC of two
// iterations. claimed (when given) replaces the key's algorithm afterwards: the file then asks a
// derivation that was never run to make it. macIterations replaces the MAC's count the same way.
void writeCraftedP12(const Pki& pki, const std::string& path, const std::string& password,
                     X509_ALGOR* encrypt, X509_ALGOR* claimed = nullptr, long macIterations = 0) {
    // PKCS8_set0_pbe builds a new encrypted structure from p8 and takes ownership of encrypt only
    // when it succeeds. That is why p8 is freed straight away and encrypt is freed only on
    // failure.
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pki.key.get());
    ASSERT_NE(p8, nullptr);
    X509_SIG* sig = PKCS8_set0_pbe(password.c_str(), static_cast<int>(password.size()), p8, encrypt);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!sig)
        X509_ALGOR_free(encrypt);
    ASSERT_NE(sig, nullptr);
    // X509_ALGOR_copy puts a duplicate of claimed into the signature's algorithm field, while the
    // ciphertext stays as encrypt produced it. claimed is freed here, so each value passed in can
    // be used for only one call.
    if (claimed) {
        X509_ALGOR* alg = nullptr;
        X509_SIG_getm(sig, &alg, nullptr);
        ASSERT_EQ(X509_ALGOR_copy(alg, claimed), 1);
        X509_ALGOR_free(claimed);
    }
    // Both bags carry the same local key id, {1,2,3,4}, which is how a reader pairs the key with
    // its certificate.
    STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
    unsigned char keyId[] = {1, 2, 3, 4};
    PKCS12_SAFEBAG* keyBag = PKCS12_SAFEBAG_create0_pkcs8(sig);
    PKCS12_SAFEBAG* certBag = PKCS12_SAFEBAG_create_cert(pki.cert.get());
    PKCS12_add_localkeyid(keyBag, keyId, sizeof keyId);
    PKCS12_add_localkeyid(certBag, keyId, sizeof keyId);
    sk_PKCS12_SAFEBAG_push(bags, keyBag);
    sk_PKCS12_SAFEBAG_push(bags, certBag);
    STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
    // A single unencrypted data safe holds both bags. Only the shrouded key bag is protected, by
    // its own encryption.
    sk_PKCS7_push(safes, PKCS12_pack_p7data(bags));
    // PKCS12_pack_p7data encodes the bags into the new safe, so the bag stack can be freed right
    // away. The safes are freed the same way once PKCS12_add_safes has used them.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ASSERT_NE(p12, nullptr);
    // The null digest and the empty salt take OpenSSL's default digest and a random salt. The MAC
    // uses only 2 iterations, so the valid file is cheap to check.
    ASSERT_EQ(
        PKCS12_set_mac(p12, password.c_str(), static_cast<int>(password.size()), nullptr, 0, 2, nullptr), 1);
    if (macIterations) {
        const ASN1_INTEGER* iter = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
        ASSERT_NE(iter, nullptr);
        // The iteration integer is edited in place inside p12 after the MAC was computed, so the
        // DER written below carries the new count beside a MAC made with 2.
        ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iter), macIterations);
    }
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    PKCS12_free(p12);
}

X509_ALGOR* scrypt(uint64_t n, uint64_t r, uint64_t p) {
    // Returns an AES-256-CBC PBES2 algorithm whose scrypt salt and IV are chosen by OpenSSL. The
    // caller, writeCraftedP12, owns and frees the result.
    return PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, n, r, p);
}

// PBES2 with scrypt parameters OpenSSL itself would not make (it checks their memory first).
X509_ALGOR* scryptClaim(uint64_t n, uint64_t r, uint64_t p) {
    // Starts from a valid scrypt algorithm with N=1024, r=8, p=1. It then unpacks the PBES2 layer
    // and the nested scrypt parameters, overwrites the three numbers, and repacks both layers from
    // the inside out.
    X509_ALGOR* alg = scrypt(1024, 8, 1);
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, alg);
    auto* pbe2 = static_cast<PBE2PARAM*>(
        ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), ASN1_ITEM_rptr(PBE2PARAM)));
    X509_ALGOR_get0(&oid, &type, &value, pbe2->keyfunc);
    auto* params = static_cast<SCRYPT_PARAMS*>(
        ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), ASN1_ITEM_rptr(SCRYPT_PARAMS)));
    // The uint64 setters carry values wider than long, so any N, r and p the caller passes fit.
    ASN1_INTEGER_set_uint64(params->costParameter, n);
    ASN1_INTEGER_set_uint64(params->blockSize, r);
    ASN1_INTEGER_set_uint64(params->parallelizationParameter, p);
    ASN1_STRING* packed = ASN1_item_pack(params, ASN1_ITEM_rptr(SCRYPT_PARAMS), nullptr);
    // X509_ALGOR_set0 takes packed, so each packed string belongs to its algorithm and is not
    // freed here.
    X509_ALGOR_set0(pbe2->keyfunc, OBJ_nid2obj(NID_id_scrypt), V_ASN1_SEQUENCE, packed);
    packed = ASN1_item_pack(pbe2, ASN1_ITEM_rptr(PBE2PARAM), nullptr);
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_pbes2), V_ASN1_SEQUENCE, packed);
    // params and pbe2 are decoded copies. They can be freed once repacked, because alg now holds
    // new encodings of them.
    SCRYPT_PARAMS_free(params);
    PBE2PARAM_free(pbe2);
    return alg;
}

X509_ALGOR* pbkdf2(int iterations) {
    // HMAC-SHA256 PBKDF2 with the given count. Building it runs no derivation, so even 10,000,001
    // iterations cost nothing here.
    return PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, nullptr, 0, nullptr, NID_hmacWithSHA256);
}

TEST_F(Tool, Pkcs12KeyDerivationsBeyondTheLimitsAreRefusedBeforeAnyIsRun) {
    createToken("KDF-1", 1);
    Pki pki;
    makeCertificate(pki, "Derived Key");
    const std::string file = (tempDir().path() / "kdf.p12").string();
    const std::map<std::string, std::string> password{{"CV5TOKEN_P12_PASSWORD", "p12-pass"}};

    // Within the limits scrypt is taken like any other scheme.
    writeCraftedP12(pki, file, "p12-pass", scrypt(1024, 8, 1));
    auto r = run({"import", "--serial", "KDF-1", "--file", file}, password);
    ASSERT_EQ(r.exitCode, 0) << r.output;

    struct Case {
        const char* what;
        X509_ALGOR* claimed;
        long macIterations;
        const char* reason;
    };
    // Each reason must appear verbatim in the tool's output, so the message names the exact
    // parameter that went over its limit.
    const Case cases[] = {
        // 41 s of work before the limit: N*r*p = 2^27.
        {"scrypt work", scryptClaim(16384, 8, 1024), 0, "scrypt N=16384 r=8 p=1024"},
        // 1 GiB for its table: 128*N*r.
        {"scrypt memory", scryptClaim(1 << 20, 8, 1), 0, "scrypt N=1048576"},
        {"PBKDF2 iterations", pbkdf2(10'000'001), 0, "10000001 PBKDF2 iterations"},
        {"PKCS#12 scheme iterations",
         PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 20'000'000, nullptr, 0), 0,
         "20000000 key derivation iterations"},
        {"MAC iterations", nullptr, 20'000'000, "20000000 MAC iterations"},
    };
    for (const auto& c : cases) {
        // Every crafted file is really encrypted with the cheap scrypt(1024,8,1) and a 2-iteration
        // MAC. Only the header changes, so a refusal can come only from the claimed numbers and
        // not from a failed decryption.
        writeCraftedP12(pki, file, "p12-pass", scrypt(1024, 8, 1), c.claimed, c.macIterations);
        r = run({"import", "--serial", "KDF-1", "--file", file}, password);
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << c.what << ": " << r.output;
    }
    // Only the first import reached the token.
    r = run({"objects", "--serial", "KDF-1"});
    size_t objects = 0;
    // Searching again from at+1 moves past each match, so every "object " in the listing is
    // counted once.
    for (size_t at = r.output.find("object "); at != std::string::npos; at = r.output.find("object ", at + 1))
        ++objects;
    EXPECT_EQ(objects, 3u) << r.output;
}

TEST_F(Tool, SettingsReachTheModule) {
    createToken("SET-1", 1);
    // The module is loaded before the tool changes anything, so the flags read below must reach a
    // module that is already running.
    load();
    auto r = run({"set", "--serial", "SET-1", "--flag", "user-pin-to-be-changed=on", "--user-tries", "1",
                  "--flag", "login-required=off"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto flags = tokenInfo().flags;
    EXPECT_TRUE(flags & CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_FALSE(flags & CKF_LOGIN_REQUIRED);
    // Leaving the user a single try must also raise the final-try flag.
    EXPECT_TRUE(flags & CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(tries().second, 1);

    r = run({"set", "--serial", "SET-1", "--user-pin-from-env"}, {{"CV5TOKEN_USER_PIN", "another1"}});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Setting a new user PIN from the environment brings the try counter back from 1 to 6.
    EXPECT_EQ(tries().second, 6);
    CK_SESSION_HANDLE s = openSession(f(), 1);
    EXPECT_EQ(loginUser(f(), s, "another1"), CKR_OK);

    // Odd objects for the catalogue's edge cases: a certificate without container name.
    r = run({"add-object", "--serial", "SET-1", "--class", "cert", "--label", "bare", "--id", "X", "--attr",
             "0x11=3082"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    CK_ULONG certClass = CKO_CERTIFICATE;
    auto certs = findAll(f(), s, {{CKA_CLASS, &certClass, sizeof certClass}});
    ASSERT_EQ(certs.size(), 1u);
    // All three attributes are asked for in one call. The missing container name makes the whole
    // call report CKR_ATTRIBUTE_TYPE_INVALID.
    CK_ATTRIBUTE three[] = {
        {CKA_VENDOR_CONTAINER_NAME, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
    EXPECT_EQ(f()->C_GetAttributeValue(s, certs[0], three, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    // The "0x11=3082" given to add-object reads back as the two bytes 0x30 0x82 under CKA_VALUE,
    // so --attr values are taken as hex.
    EXPECT_EQ(readAttr(f(), s, certs[0], CKA_VALUE), (Bytes{0x30, 0x82}));

    auto objects = run({"objects", "--serial", "SET-1", "--values"});
    EXPECT_NE(objects.output.find("label \"bare\""), std::string::npos) << objects.output;

    // The memory cannot be set below what the objects use: the state would no longer be read.
    r = run(
        {"add-object", "--serial", "SET-1", "--class", "data", "--attr", "0x11=" + std::string(2200, 'a')});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = run({"set", "--serial", "SET-1", "--memory", "1024"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("--memory must be at least"), std::string::npos) << r.output;
    // After the refusal the public memory stays at its previous 65536.
    EXPECT_EQ(tokenInfo().ulTotalPublicMemory, 65536u);

    r = run({"delete", "--serial", "SET-1"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    CK_TOKEN_INFO info;
    // Deleting the token through the tool leaves the loaded module reporting slot 1 as empty.
    EXPECT_EQ(f()->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(Tool, InjectedFaultsHitTheNextCallsInAnyProcess) {
    createToken("FAULT-1", 1);
    load();
    CK_SESSION_HANDLE s = openSession(f(), 1);
    // A count of 2 makes exactly the next two C_Login calls fail. The third reaches the real PIN
    // check and succeeds.
    setFault("C_Login", CKR_PIN_INCORRECT, 2);
    EXPECT_EQ(loginUser(f(), s, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(loginUser(f(), s, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries().second, 6); // the call did nothing: no try was spent
    EXPECT_EQ(loginUser(f(), s, kUserPin), CKR_OK);

    // --after 1 lets one call through before the fault. Only the next call fails, with code 0x6,
    // and the one after it works again.
    auto r = run({"fault", "--function", "aux2", "--code", "0x6", "--after", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    CK_BYTE record[4] = {};
    EXPECT_EQ(aux()->getPinTries(1, record), CKR_OK);
    EXPECT_EQ(aux()->getPinTries(1, record), CKR_FUNCTION_FAILED);
    EXPECT_EQ(aux()->getPinTries(1, record), CKR_OK);

    // A count of 1000 keeps the fault pending long enough to show up in the tool's listing until
    // clearFaults removes it.
    setFault("C_GetTokenInfo", CKR_DEVICE_ERROR, 1000);
    CK_TOKEN_INFO info;
    EXPECT_EQ(f()->C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);
    EXPECT_NE(run({"list"}).output.find("fault C_GetTokenInfo"), std::string::npos);
    clearFaults();
    EXPECT_EQ(f()->C_GetTokenInfo(1, &info), CKR_OK);

    setFault("C_GetFunctionList", CKR_GENERAL_ERROR, 1);
    // A fresh P11 instance loads the module anew, and the fault makes C_GetFunctionList fail
    // during that load.
    P11 second(modulePath());
    EXPECT_FALSE(second.ok());
}

bool havePkcs11Tool() {
    // The shell's "command -v" exits with 0 only if the program is found on PATH.
    return runProgram("/bin/sh", {"-c", "command -v pkcs11-tool"}).exitCode == 0;
}

TEST_F(Tool, Pkcs11ToolListsSlotsTokenAndObjects) {
    if (!havePkcs11Tool())
        GTEST_SKIP() << "pkcs11-tool (Debian package opensc) is not installed";
    // Only slot 2 gets a token, yet both readers are expected in the listing, so a slot without a
    // token is still reported.
    createToken("OPENSC-1", 2, kSoPin, kUserPin, "OpenSC view");
    Pki pki;
    makeCertificate(pki, "Bob Example");
    const std::string der = (tempDir().path() / "bob.der").string();
    writeDer(pki, der);
    ASSERT_EQ(run({"import", "--serial", "OPENSC-1", "--file", der}).exitCode, 0);

    auto r =
        runProgram("/bin/sh", {"-c", "pkcs11-tool --module \"$0\" -L -O", modulePath()}, clientEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* expected : {"Corvalin CV5 Virtual Reader 1", "Corvalin CV5 Virtual Reader 2",
                                 "OpenSC view", "OPENSC-1", "Quillant", "Certificate Object", "Bob Example"})
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
}

} // namespace
} // namespace cv5test

namespace cv5test {
namespace {

// Independent clients from Debian using the keys the manager imports.
class Interop : public Tool {
protected:
    // Every Interop test starts with token INTEROP-1, labelled "Interop", in slot 1, holding
    // Carol's 2048-bit pair imported from a PKCS#12 file. pki keeps the same key, which serves as
    // the reference public key.
    void SetUp() override {
        Tool::SetUp();
        createToken("INTEROP-1", 1, kSoPin, kUserPin, "Interop");
        makeCertificate(pki, "Carol Example", 2048);
        const std::string p12 = (tempDir().path() / "carol.p12").string();
        writeP12(pki, p12, "p12-pass");
        auto r =
            run({"import", "--serial", "INTEROP-1", "--file", p12}, {{"CV5TOKEN_P12_PASSWORD", "p12-pass"}});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    static bool have(const std::string& program) {
        // The program name travels as $0, so it is quoted by the shell and not pasted into the
        // script.
        return runProgram("/bin/sh", {"-c", "command -v \"$0\"", program}).exitCode == 0;
    }
    // pkcs11-tool reads a PIN from a terminal only: the test token's PIN goes in
    // its arguments, through the environment of the shell.
    RunResult pkcs11Tool(const std::string& args) {
        // The PIN is expanded from CV5_TEST_PIN by the shell. args is appended unquoted, so
        // callers quote file paths themselves.
        return runProgram("/bin/sh",
                          {"-c",
                           "pkcs11-tool --module \"$0\" --slot 1 --login --pin \"$CV5_TEST_PIN\" " + args,
                           modulePath()},
                          clientEnvironment({{"CV5_TEST_PIN", kUserPin}}));
    }
    std::string path(const std::string& name) const { return (tempDir().path() / name).string(); }
    // Writes Carol's public key as a PEM SubjectPublicKeyInfo, the reference that openssl and
    // ssh-keygen compare against.
    void writePublicKey(const std::string& file) {
        FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        PEM_write_PUBKEY(out, pki.key.get());
        std::fclose(out);
    }

    Pki pki;
};

TEST_F(Interop, Pkcs11ToolTestIsCleanWithImportedAndGeneratedKeys) {
    if (!have("pkcs11-tool"))
        GTEST_SKIP() << "pkcs11-tool (Debian package opensc) is not installed";
    // A second pair is generated on the token next to the imported one, so the self-test that
    // follows covers both kinds of key.
    auto r = pkcs11Tool("--keypairgen --key-type rsa:2048 --id 4711 --label generated");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("always sensitive, never extractable, local"), std::string::npos) << r.output;
    r = pkcs11Tool("--test");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("No errors"), std::string::npos) << r.output;
    // Both keys were exercised.
    EXPECT_NE(r.output.find("testing key 1"), std::string::npos) << r.output;
}

TEST_F(Interop, Pkcs11ToolSignaturesVerifyWithOpenSsl) {
    if (!have("pkcs11-tool") || !have("openssl"))
        GTEST_SKIP() << "pkcs11-tool (opensc) or openssl is not installed";
    std::ofstream(path("data.txt")) << "Signed on the virtual token, checked by OpenSSL.\n";
    writePublicKey(path("carol.pub"));
    struct Case {
        const char* mechanism;
        const char* opensslOptions;
    };
    const Case cases[] = {
        {"SHA256-RSA-PKCS", ""},
        {"SHA512-RSA-PKCS", ""},
        {"SHA256-RSA-PKCS-PSS", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-2"},
    };
    for (const auto& c : cases) {
        const std::string sig = path(std::string(c.mechanism) + ".sig");
        auto r = pkcs11Tool(std::string("--sign --mechanism ") + c.mechanism + " -i \"" + path("data.txt") +
                            "\" -o \"" + sig + "\"");
        ASSERT_EQ(r.exitCode, 0) << c.mechanism << "\n" << r.output;
        // Only mechanism names that start with SHA512 select -sha512; the others select -sha256.
        const std::string digest = std::string(c.mechanism).find("SHA512") == 0 ? "-sha512" : "-sha256";
        // The script's -sigopt options let OpenSSL verify PSS with the salt length set to -2,
        // taken from the signature, so it accepts whatever salt length the token used.
        r = runProgram("/bin/sh", {"-c",
                                   "openssl dgst " + digest + " -verify \"$0\" " + c.opensslOptions +
                                       " -signature \"$1\" \"$2\"",
                                   path("carol.pub"), sig, path("data.txt")});
        EXPECT_EQ(r.exitCode, 0) << c.mechanism << "\n" << r.output;
        EXPECT_NE(r.output.find("Verified OK"), std::string::npos) << c.mechanism << "\n" << r.output;
    }
}

// Where Debian's libengine-pkcs11-openssl puts the engine: the engines folder of the OpenSSL in use.
std::string pkcs11Engine() {
    // "openssl version -e" prints the engines folder between double quotes. The text inside the
    // first pair of quotes, plus "/pkcs11.so", is the engine file.
    const auto r = runProgram("/bin/sh", {"-c", "openssl version -e"});
    const auto open = r.output.find('"');
    // If there is no opening quote, close stays npos, and the check below returns an empty string.
    const auto close = open == std::string::npos ? open : r.output.find('"', open + 1);
    if (r.exitCode != 0 || close == std::string::npos)
        return {};
    const std::filesystem::path engine = r.output.substr(open + 1, close - open - 1) + "/pkcs11.so";
    // The path is returned only if the file exists. An empty result makes EngineHost skip its
    // tests.
    return std::filesystem::exists(engine) ? engine.string() : std::string();
}

// A host whose OpenSSL makes the PKCS#11 engine (on our module) the default for everything it offers,
// as an openssl.cnf with default_algorithms = ALL does.
class EngineHost : public Interop {
protected:
    // The base SetUp runs first, so the token and Carol's key are in place before the engine is
    // looked for. GTEST_SKIP in SetUp skips the test body.
    void SetUp() override {
        Interop::SetUp();
        engine = pkcs11Engine();
        if (engine.empty())
            GTEST_SKIP() << "the PKCS#11 engine (Debian package libengine-pkcs11-openssl) is not installed";
        std::ofstream(path("openssl.cnf"))
            << "openssl_conf = init\n"
               "[init]\n"
               "engines = engines\n"
               "[engines]\n"
               "pkcs11 = pkcs11\n"
               "[pkcs11]\n"
               "engine_id = pkcs11\n"
               "dynamic_path = "
            << engine << "\nMODULE_PATH = " << modulePath() << "\ndefault_algorithms = ALL\ninit = 1\n";
    }
    std::map<std::string, std::string> hostEnvironment() {
        // Only processes started with this environment use the engine, through OPENSSL_CONF. Steps
        // run without it, such as the verifications, use plain OpenSSL.
        return clientEnvironment({{"OPENSSL_CONF", path("openssl.cnf")}, {"CV5_TEST_PIN", kUserPin}});
    }

    std::string engine;
};

TEST_F(EngineHost, EveryOperationOfTheModuleWorksInAHostWhoseDefaultIsTheEngine) {
    auto env = hostEnvironment();
    env["CV5_PEER_PIN"] = kUserPin;
    // The peer program reads its PIN from CV5_PEER_PIN. The "host rsa engine pkcs11" line it
    // prints is checked before its exit code.
    const auto r = runProgram(binPath("vtoken_peer"), {"crypto-round", "1"}, env);
    // The host really has the engine as its default for RSA: else this would prove nothing.
    EXPECT_NE(r.output.find("host rsa engine pkcs11"), std::string::npos) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("done"), std::string::npos) << r.output;
}

TEST_F(EngineHost, OpenSslSignsThroughTheEngineWithTheTokensKey) {
    std::ofstream(path("data.txt")) << "Signed through the PKCS#11 engine.\n";
    writePublicKey(path("carol.pub"));
    // A PKCS#11 URI naming the token label and the object label, with its space written as %20.
    // The double quotes keep it one word, while the shell still expands the PIN from the
    // environment.
    const std::string key =
        "\"pkcs11:token=Interop;object=Carol%20Example;type=private;pin-value=$CV5_TEST_PIN\"";
    // The hash is computed by plain OpenSSL without the engine. The engine only signs those
    // precomputed 32 bytes.
    auto r = runProgram("/bin/sh", {"-c", "openssl dgst -sha256 -binary -out \"$0\" \"$1\"",
                                    path("data.sha256"), path("data.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.output;

    r = runProgram("/bin/sh",
                   {"-c",
                    "openssl pkeyutl -engine pkcs11 -keyform engine -inkey " + key +
                        " -sign -pkeyopt digest:sha256 -in \"$0\" -out \"$1\"",
                    path("data.sha256"), path("data.sig")},
                   hostEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = runProgram("/bin/sh",
                   {"-c",
                    "openssl pkeyutl -verify -pubin -inkey \"$0\" -pkeyopt digest:sha256 -in \"$1\" "
                    "-sigfile \"$2\"",
                    path("carol.pub"), path("data.sha256"), path("data.sig")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Signature Verified Successfully"), std::string::npos) << r.output;

    // A self-signed certificate made by req with the token's key: its signature checks out, its key is
    // Carol's.
    r = runProgram("/bin/sh",
                   {"-c",
                    "openssl req -new -x509 -engine pkcs11 -keyform engine -key " + key +
                        " -subj /CN=Carol -days 1 -out \"$0\"",
                    path("self.pem")},
                   hostEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The self-signed certificate is its own CA file, so verifying it checks the signature the
    // token made.
    r = runProgram("/bin/sh", {"-c", "openssl verify -CAfile \"$0\" \"$0\"", path("self.pem")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    r = runProgram("/bin/sh", {"-c", "openssl x509 -in \"$0\" -noout -pubkey", path("self.pem")});
    // The public key printed from the certificate must match, byte for byte, the PEM that
    // writePublicKey wrote for Carol.
    EXPECT_EQ(r.output, slurp(path("carol.pub")));
}

TEST_F(Interop, SshKeygenListsThePublicKeyOfAnImportedPair) {
    if (!have("ssh-keygen"))
        GTEST_SKIP() << "ssh-keygen (Debian package openssh-client) is not installed";
    // The expected line: the same public key converted by OpenSSH itself.
    writePublicKey(path("carol.pub"));
    // ssh-keygen converts the reference PEM key into OpenSSH's one-line form.
    auto expected = runProgram("/bin/sh", {"-c", "ssh-keygen -i -m PKCS8 -f \"$0\"", path("carol.pub")});
    ASSERT_EQ(expected.exitCode, 0) << expected.output;
    // The search starts at position 8, past "ssh-rsa ", and stops at the first space or newline,
    // so the blob is the key type plus its base64 data without any comment.
    const std::string blob = expected.output.substr(0, expected.output.find_first_of(" \n", 8));
    ASSERT_EQ(blob.rfind("ssh-rsa AAAA", 0), 0u) << expected.output;

    // "ssh-keygen -D" loads the module and prints the public key of each key it finds, which must
    // include Carol's blob.
    auto r = runProgram("/bin/sh", {"-c", "ssh-keygen -D \"$0\"", modulePath()}, clientEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(blob), std::string::npos) << r.output;
}

} // namespace
} // namespace cv5test
