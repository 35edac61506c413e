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

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

void freeCertStack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}

Bytes toBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

template <typename T, int (*Encode)(const T*, unsigned char**)> Bytes der(const T* value) {
    int n = Encode(value, nullptr);
    if (n <= 0)
        throw Failure{"cannot encode a certificate field"};
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    Encode(value, &p);
    return out;
}

Bytes bnBytes(const BIGNUM* bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

Bytes rsaParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        throw Failure{std::string("the key lacks its ") + name};
    BnPtr owned(bn);
    return bnBytes(bn);
}

// CN, then OU, O and e-mail, as the certificate lists show a subject.
std::string displayName(X509* cert) {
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

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{"cannot open " + path};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

std::vector<AttributeMap> readImportFile(const std::string& path, const std::string& password,
                                         const std::string& labelOverride) {
    const Bytes data = readFile(path);
    const std::string container = newGuidText();
    const std::string id = newGuidText();

    if (X509Ptr cert = readCertificate(data)) {
        const std::string label = labelOverride.empty() ? displayName(cert.get()) : labelOverride;
        return {certificateTemplate(cert.get(), label, id, container)};
    }

    const unsigned char* p = data.data();
    P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    if (!p12)
        throw Failure{path + " is neither a certificate (DER or PEM) nor a PKCS#12 file"};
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
    if (!key || !cert)
        throw Failure{path + " holds no key with its certificate"};
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw Failure{path + " holds a key that is not RSA"};

    const std::string label = labelOverride.empty() ? displayName(cert.get()) : labelOverride;
    const Bytes subject = der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert.get()));
    const Bytes n = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = rsaParam(key.get(), OSSL_PKEY_PARAM_RSA_E);

    AttributeMap priv;
    common(priv, CKO_PRIVATE_KEY, true, label, id, container);
    priv[CKA_KEY_TYPE] = ulongBytes(CKK_RSA);
    priv[CKA_SUBJECT] = subject;
    priv[CKA_MODULUS] = n;
    priv[CKA_PUBLIC_EXPONENT] = e;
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

    return {priv, pub, certificateTemplate(cert.get(), label, id, container)};
}

} // namespace cv5::vtoken::tool
