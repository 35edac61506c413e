/*
 * Turns one file into PKCS#11 attribute maps for token objects: either a DER or PEM certificate
 * alone, or a PKCS#12 file's key (RSA or EC) with its certificate. readImportFile reads the bytes
 * and tries the certificate forms first, then PKCS#12. Before PKCS12_parse runs, checkDerivations
 * walks the MAC, each encrypted part and each shrouded key bag, and rejects any key-derivation
 * cost above the bounds below. The objects of one import share a fresh GUID as CKA_ID and another
 * as the container name. Their label is the override or else the certificate subject's display
 * name.
 */
#include "vtoken/tool/import.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "pkcs11/vendor.h"
#include "vtoken/core/templates.h"
#include "vtoken/tool/args.h"

namespace cv5::vtoken::tool {

namespace {

// Wraps an OpenSSL free function as a stateless unique_ptr deleter, so each pointer alias below
// frees with the matching call and adds no per-object storage.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Frees the stack and every certificate in it, since PKCS12_parse hands the caller ownership of
// both.
void freeCertStack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}

// Copies the characters byte for byte with no terminator; only the container name gets one added,
// in common.
Bytes toBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Two-pass DER encoding: the call with a null output only reports the length, then the second call
// writes into a buffer of that size. A length of zero or less throws, so an empty encoding never
// reaches an attribute.
template <typename T, int (*Encode)(const T*, unsigned char**)> Bytes der(const T* value) {
    int n = Encode(value, nullptr);
    if (n <= 0)
        throw Failure{"cannot encode a certificate field"};
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    Encode(value, &p);
    return out;
}

// Gives the big-endian magnitude with no leading zero bytes; for example the exponent 65537
// becomes the three bytes 01 00 01, and zero gives an empty vector.
Bytes bnBytes(const BIGNUM* bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// BnPtr takes ownership of the BIGNUM that OpenSSL allocates, so it is freed after bnBytes has
// copied it. A key without the named component, such as one without CRT values, throws with the
// parameter's name.
Bytes rsaParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        throw Failure{std::string("the key lacks its ") + name};
    BnPtr owned(bn);
    return bnBytes(bn);
}

// CN, then OU, O and e-mail, as the certificate lists show a subject.
std::string displayName(X509* cert) {
    // Takes the first of the four attributes present whose first entry converts to UTF-8; if none
    // does, the label is empty.
    X509_NAME* name = X509_get_subject_name(cert);
    for (int nid :
         {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        int idx = X509_NAME_get_index_by_NID(name, nid, -1);
        if (idx < 0)
            continue;
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
        if (n < 0)
            continue;
        std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
        return out;
    }
    return {};
}

// Sets the attributes shared by every imported object: each is a token object, and only private
// keys are CKA_PRIVATE. The label and CKA_ID are stored as raw text bytes, while the container
// name alone ends in a NUL.
void common(AttributeMap& a, CK_OBJECT_CLASS cls, bool priv, const std::string& label, const std::string& id,
            const std::string& container) {
    a[CKA_CLASS] = ulongBytes(cls);
    a[CKA_TOKEN] = boolBytes(true);
    a[CKA_PRIVATE] = boolBytes(priv);
    a[CKA_LABEL] = toBytes(label);
    a[CKA_ID] = toBytes(id);
    Bytes name = toBytes(container);
    name.push_back(0); // the container name keeps its terminating NUL
    a[CKA_VENDOR_CONTAINER_NAME] = std::move(name);
}

// The subject, issuer and serial are stored as separate DER encodings, and CKA_VALUE holds the
// whole DER certificate.
AttributeMap certificateTemplate(X509* cert, const std::string& label, const std::string& id,
                                 const std::string& container) {
    AttributeMap a;
    common(a, CKO_CERTIFICATE, false, label, id, container);
    a[CKA_CERTIFICATE_TYPE] = ulongBytes(CKC_X_509);
    a[CKA_SUBJECT] = der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert));
    a[CKA_ISSUER] = der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert));
    a[CKA_SERIAL_NUMBER] = der<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(cert));
    a[CKA_VALUE] = der<X509, i2d_X509>(cert);
    return a;
}

// Reads the whole file in binary. An empty file gives empty bytes, which then fail both the
// certificate parse and the PKCS#12 parse in readImportFile.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{"cannot open " + path};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a PKCS#12 file may ask of its key derivations, checked before any key is derived: a crafted
// file must not keep the import busy for minutes or take gigabytes. PBKDF2 and the older PKCS#12
// derivation take at most 10,000,000 iterations (about 4 s here); scrypt at most N*r*p = 2^22 (32 times
// the usual N = 2^14, r = 8, p = 1) in 128*r*(N+p) bytes = 32 MiB, the most OpenSSL derives with; the
// manager's import takes the same bounds.
constexpr uint64_t kMaxIterations = 10'000'000;
constexpr uint64_t kMaxScryptWork = uint64_t(1) << 22;
// Worked example: N = 2^15, r = 8, p = 1 gives work 2^18, which is within bounds, but memory
// 128*8*32769 = 33,555,456 bytes, just over 32 MiB, so that file is refused.
constexpr uint64_t kMaxScryptMemory = uint64_t(32) << 20;

// A unique_ptr whose deleter is chosen at construction, because each ASN.1 parameter type below
// has its own *_free function.
template <typename T> using Asn1Ptr = std::unique_ptr<T, void (*)(T*)>;

// An absent field (null) throws, as does a value that does not fit an unsigned 64-bit number, such
// as a negative one.
uint64_t asn1Number(const ASN1_INTEGER* value, const std::string& what) {
    uint64_t n = 0;
    if (!value || ASN1_INTEGER_get_uint64(&n, value) != 1)
        throw Failure{"the PKCS#12 file's " + what + " is not a usable number"};
    return n;
}

// Only an upper bound is enforced; zero and small counts pass here.
void checkIterations(uint64_t iterations, const std::string& what) {
    if (iterations > kMaxIterations)
        throw Failure{"the PKCS#12 file asks " + std::to_string(iterations) + " " + what +
                      " iterations; at most " + std::to_string(kMaxIterations) + " are taken"};
}

// The key derivation named by an encryption algorithm of the file (PBES2 with PBKDF2 or scrypt, or
// the PKCS#12 and PKCS#5 v1 schemes); other algorithms derive nothing and fail later on their own.
void checkDerivation(const X509_ALGOR* alg) {
    // The parameters are unpacked only when they are encoded as a SEQUENCE. Any other type leaves
    // param null, and unpack then reports damaged parameters.
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&oid, &ptype, &pval, alg);
    const auto* param = ptype == V_ASN1_SEQUENCE ? static_cast<const ASN1_STRING*>(pval) : nullptr;
    const int nid = OBJ_obj2nid(oid);
    // Throws instead of returning null, so every Asn1Ptr built from it holds a parsed structure.
    auto unpack = [&](const ASN1_ITEM* it) {
        void* v = param ? ASN1_item_unpack(param, it) : nullptr;
        if (!v)
            throw Failure{"the PKCS#12 file's encryption parameters are damaged"};
        return v;
    };
    // PBES2 names its derivation in keyfunc. The same oid, ptype and pval variables are reused to
    // read it, and param is recomputed from the KDF's own parameters.
    if (nid == NID_pbes2) {
        Asn1Ptr<PBE2PARAM> pbe2(static_cast<PBE2PARAM*>(unpack(ASN1_ITEM_rptr(PBE2PARAM))), PBE2PARAM_free);
        const X509_ALGOR* kdf = pbe2->keyfunc;
        X509_ALGOR_get0(&oid, &ptype, &pval, kdf);
        param = ptype == V_ASN1_SEQUENCE ? static_cast<const ASN1_STRING*>(pval) : nullptr;
        const int kdfNid = OBJ_obj2nid(oid);
        if (kdfNid == NID_id_pbkdf2) {
            Asn1Ptr<PBKDF2PARAM> p(static_cast<PBKDF2PARAM*>(unpack(ASN1_ITEM_rptr(PBKDF2PARAM))),
                                   PBKDF2PARAM_free);
            checkIterations(asn1Number(p->iter, "PBKDF2 iteration count"), "PBKDF2");
        } else if (kdfNid == NID_id_scrypt) {
            Asn1Ptr<SCRYPT_PARAMS> p(static_cast<SCRYPT_PARAMS*>(unpack(ASN1_ITEM_rptr(SCRYPT_PARAMS))),
                                     SCRYPT_PARAMS_free);
            const uint64_t n = asn1Number(p->costParameter, "scrypt cost");
            const uint64_t r = asn1Number(p->blockSize, "scrypt block size");
            const uint64_t par = asn1Number(p->parallelizationParameter, "scrypt parallelisation");
            // The products are taken in 128 bits, and each factor is also bounded on its own in
            // the test below.
            const unsigned __int128 work = static_cast<unsigned __int128>(n) * r * par;
            const unsigned __int128 memory = static_cast<unsigned __int128>(128) * r * (n + par);
            if (n > kMaxScryptWork || r > kMaxScryptWork || par > kMaxScryptWork || work > kMaxScryptWork ||
                memory > kMaxScryptMemory)
                throw Failure{"the PKCS#12 file asks scrypt N=" + std::to_string(n) +
                              " r=" + std::to_string(r) + " p=" + std::to_string(par) +
                              "; at most N*r*p = " + std::to_string(kMaxScryptWork) + " in " +
                              std::to_string(kMaxScryptMemory >> 20) + " MiB are taken"};
        }
        // Returns so that a PBES2 identifier is never looked up as an older scheme below.
        return;
    }
    // The older schemes keep their iteration count in PBEPARAM.
    if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr)) {
        // EVP_PBE_find with the outer type matches the PKCS#12 and PKCS#5 v1 PBE identifiers; for
        // an unknown identifier nothing is checked here.
        Asn1Ptr<PBEPARAM> p(static_cast<PBEPARAM*>(unpack(ASN1_ITEM_rptr(PBEPARAM))), PBEPARAM_free);
        checkIterations(asn1Number(p->iter, "iteration count"), "key derivation");
    }
}

// Only shrouded key bags carry their own derivation, and nested safe-contents bags are searched
// recursively. Certificate bags and plain key bags need no check.
void checkBags(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
            const X509_ALGOR* alg = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
            checkDerivation(alg);
        } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
            checkBags(PKCS12_SAFEBAG_get0_safes(bag));
        }
    }
}

void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}

// Every derivation the file would make, before PKCS12_parse makes any: the MAC's, each encrypted
// part's, and (inside those parts, decrypted with checked parameters) each key's.
void checkDerivations(PKCS12* p12, const std::string& password, const std::string& path) {
    // The MAC's count is checked first, before any part is decrypted.
    const ASN1_INTEGER* macIterations = nullptr;
    if (PKCS12_mac_present(p12)) {
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12);
        // An absent count means 1.
        if (macIterations)
            checkIterations(asn1Number(macIterations, "MAC iteration count"), "MAC");
    }
    // The stack owns every PKCS7 part, so all of them are freed on each throw below.
    std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
        PKCS12_unpack_authsafes(p12), [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); });
    if (!safes)
        throw Failure{path + " is a damaged PKCS#12 file"};
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* part = sk_PKCS7_value(safes.get(), i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // Data parts hold bags in the clear, and encrypted parts have their algorithm checked
        // before being decrypted with the password. Any other content type is skipped without a
        // check.
        switch (OBJ_obj2nid(part->type)) {
        case NID_pkcs7_data:
            bags = PKCS12_unpack_p7data(part);
            break;
        case NID_pkcs7_encrypted:
            // Guards the pointers that the algorithm is read through, so a part that is missing
            // them fails as damaged instead of being dereferenced.
            if (!part->d.encrypted || !part->d.encrypted->enc_data)
                throw Failure{path + " is a damaged PKCS#12 file"};
            checkDerivation(part->d.encrypted->enc_data->algorithm);
            bags = PKCS12_unpack_p7encdata(part, password.c_str(), static_cast<int>(password.size()));
            // An empty password is also tried as none, as PKCS12_parse does.
            if (!bags && password.empty())
                bags = PKCS12_unpack_p7encdata(part, nullptr, 0);
            break;
        default:
            continue;
        }
        // ERR_clear_error drops OpenSSL's queued errors so that they do not surface in a later,
        // unrelated call.
        if (!bags) {
            ERR_clear_error();
            throw Failure{"cannot open " + path + ": wrong password or damaged file"};
        }
        // The bags are owned before checkBags runs, so they are freed even when a check throws.
        std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), void (*)(STACK_OF(PKCS12_SAFEBAG)*)> owned(bags, freeBags);
        checkBags(bags);
    }
}

// DER is tried first. Because d2i_X509 advances p, the PEM attempt reads from data.data() afresh
// through a read-only memory BIO, with no password callback.
X509Ptr readCertificate(const Bytes& data) {
    const unsigned char* p = data.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    if (cert)
        return cert;
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio)
        return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

} // namespace

// Formats 16 random bytes as 8-4-4-4-12 upper-case hex groups: 32 digits and 4 hyphens, plus the
// NUL that makes 37.
std::string newGuidText() {
    unsigned char g[16];
    if (RAND_bytes(g, sizeof g) != 1)
        throw Failure{"no random bytes for a GUID"};
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13],
                  g[14], g[15]);
    return text;
}

// An EC key on a curve the token takes as its two key objects, without the container attributes.
void ecKeyTemplates(const EVP_PKEY* key, const std::string& path, AttributeMap& priv, AttributeMap& pub) {
    // The buffer is zeroed so the group name stays NUL-terminated whatever the lookup writes.
    char group[64] = {};
    size_t groupLength = 0;
    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength);
    const Bytes params = ecParamsOfCurve(group);
    if (params.empty())
        throw Failure{path + " holds an EC key on a curve the token does not take (P-224, P-256, P-384 and P-521 only)"};
    // The bit size is rounded up to whole bytes: P-521 gives (521+7)/8 = 66 and a 133-byte point,
    // P-256 gives 32 and 65.
    const size_t fieldBytes = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
    Bytes point(1 + 2 * fieldBytes);
    size_t pointLength = 0;
    BIGNUM* d = nullptr;
    // The public point must fill exactly the uncompressed length, so an encoding of any other
    // length is refused.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                        &pointLength) != 1 ||
        pointLength != point.size() || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
        throw Failure{path + " holds an EC key that cannot be read"};
    // BN_bn2binpad left-pads the scalar to the field width, so a P-256 scalar with a leading zero
    // byte still gives 32 bytes. BN_clear_free then wipes d.
    Bytes value(fieldBytes);
    BN_bn2binpad(d, value.data(), static_cast<int>(value.size()));
    BN_clear_free(d);
    priv[CKA_KEY_TYPE] = pub[CKA_KEY_TYPE] = ulongBytes(CKK_EC);
    priv[CKA_EC_PARAMS] = pub[CKA_EC_PARAMS] = params;
    priv[CKA_VALUE] = std::move(value);
    priv[CKA_SIGN] = boolBytes(true);
    priv[CKA_DERIVE] = boolBytes(true);
    pub[CKA_EC_POINT] = ecPointOctetString(point);
    pub[CKA_VERIFY] = boolBytes(true);
}

std::vector<AttributeMap> readImportFile(const std::string& path, const std::string& password,
                                         const std::string& labelOverride) {
    // Both GUIDs are drawn before parsing, and a certificate-only import uses them too.
    const Bytes data = readFile(path);
    const std::string container = newGuidText();
    const std::string id = newGuidText();

    // A file that parses as a certificate is imported as that certificate alone and is never tried
    // as PKCS#12.
    if (X509Ptr cert = readCertificate(data)) {
        const std::string label = labelOverride.empty() ? displayName(cert.get()) : labelOverride;
        return {certificateTemplate(cert.get(), label, id, container)};
    }

    const unsigned char* p = data.data();
    P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    if (!p12)
        throw Failure{path + " is neither a certificate (DER or PEM) nor a PKCS#12 file"};
    // This must come before PKCS12_parse, which would otherwise run every derivation with no bound
    // on its cost.
    checkDerivations(p12.get(), password, path);
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    if (PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawCa) != 1) {
        ERR_clear_error();
        throw Failure{"cannot open " + path + ": wrong password or damaged file"};
    }
    PkeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    freeCertStack(rawCa); // CA certificates of the file stay off the token, as in the manager
    // A file holding only certificates, or a key with no certificate, is refused.
    if (!key || !cert)
        throw Failure{path + " holds no key with its certificate"};
    const int keyType = EVP_PKEY_get_base_id(key.get());
    if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC)
        throw Failure{path + " holds a key that is neither RSA nor EC"};

    const std::string label = labelOverride.empty() ? displayName(cert.get()) : labelOverride;
    const Bytes subject = der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert.get()));
    // ecKeyTemplates fills the curve-specific attributes first; the shared attributes and the
    // subject are then added to both maps.
    if (keyType == EVP_PKEY_EC) {
        AttributeMap priv, pub;
        ecKeyTemplates(key.get(), path, priv, pub);
        common(priv, CKO_PRIVATE_KEY, true, label, id, container);
        common(pub, CKO_PUBLIC_KEY, false, label, id, container);
        priv[CKA_SUBJECT] = pub[CKA_SUBJECT] = subject;
        return {priv, pub, certificateTemplate(cert.get(), label, id, container)};
    }
    // n and e are read once and copied into both the private and the public map.
    const Bytes n = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_E);

    AttributeMap priv;
    common(priv, CKO_PRIVATE_KEY, true, label, id, container);
    priv[CKA_KEY_TYPE] = ulongBytes(CKK_RSA);
    priv[CKA_SUBJECT] = subject;
    priv[CKA_MODULUS] = n;
    priv[CKA_PUBLIC_EXPONENT] = e;
    // The CRT components are required, so an RSA key without them throws through rsaParam.
    priv[CKA_PRIVATE_EXPONENT] = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_D);
    priv[CKA_PRIME_1] = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    priv[CKA_PRIME_2] = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    priv[CKA_EXPONENT_1] = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    priv[CKA_EXPONENT_2] = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    priv[CKA_COEFFICIENT] = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    priv[CKA_DECRYPT] = boolBytes(true);
    priv[CKA_SIGN] = boolBytes(true);

    AttributeMap pub;
    common(pub, CKO_PUBLIC_KEY, false, label, id, container);
    pub[CKA_KEY_TYPE] = ulongBytes(CKK_RSA);
    pub[CKA_SUBJECT] = subject;
    pub[CKA_MODULUS] = n;
    pub[CKA_PUBLIC_EXPONENT] = e;
    pub[CKA_ENCRYPT] = boolBytes(true);
    pub[CKA_VERIFY] = boolBytes(true);

    // The same order as the EC branch: private key, public key, certificate.
    return {priv, pub, certificateTemplate(cert.get(), label, id, container)};
}

} // namespace cv5::vtoken::tool
