/*
 * Builds X.509 certificates with OpenSSL for tests: makeX509 sets version, serial, validity,
 * names, public key and extensions, then signs, and makeCert turns the result into DER. Without a
 * caller's key, sharedKey supplies one static key per kind for the whole process; a certificate
 * with an issuer name is signed by a separate static issuer key. Each failure reports OpenSSL's
 * reason through ADD_FAILURE and returns null or empty, so the calling test fails without
 * stopping.
 */
#include "cert_factory.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace cv5test {
namespace {

// The EC key is made on the first call whatever kind is asked for, the RSA key only on the first
// RSA request; neither is ever freed.
EVP_PKEY* sharedKey(bool rsa) {
    // Key generation is slow in debug builds; one key per kind is enough for every test.
    static EVP_PKEY* ec = EVP_EC_gen("P-256");
    static EVP_PKEY* rsaKey = nullptr;
    if (rsa && !rsaKey)
        rsaKey = EVP_RSA_gen(2048);
    return rsa ? rsaKey : ec;
}

// A key distinct from every subject key, so a certificate with an issuer name is not self-signed.
EVP_PKEY* issuerKey() {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

// Each pair becomes a new entry at the end (-1), read as UTF-8; it stops at the first field
// OpenSSL rejects, and empty parts leave the name empty and succeed.
bool fillName(X509_NAME* name, const NameParts& parts) {
    for (const auto& [field, value] : parts) {
        if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<int>(value.size()), -1, 0))
            return false;
    }
    return true;
}

} // namespace

void KeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

void X509Free::operator()(X509* cert) const {
    X509_free(cert);
}

namespace {

// ERR_get_error takes the earliest error queued on this thread.
void failWithOpenSslReason(const char* what) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ADD_FAILURE() << what << ": " << reason;
}

} // namespace

X509Ptr makeX509(const CertSpec& spec, EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    EVP_PKEY* signer = spec.issuer.empty() ? key : issuerKey();
    const std::time_t now = std::time(nullptr);
    // Version 2 is X.509 v3, counted from zero; notAfter 0 gives now plus 365 × 86400 = 31,536,000
    // seconds, and an empty issuer repeats the subject.
    bool ok =
        cert && key && signer && X509_set_version(cert.get(), 2) &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial) &&
        ASN1_TIME_set(X509_getm_notBefore(cert.get()), spec.notBefore ? spec.notBefore : now - 3600) &&
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), spec.notAfter ? spec.notAfter : now + 365 * 86400) &&
        fillName(X509_get_subject_name(cert.get()), spec.subject) &&
        fillName(X509_get_issuer_name(cert.get()), spec.issuer.empty() ? spec.subject : spec.issuer) &&
        X509_set_pubkey(cert.get(), key);
    for (const auto& [name, value] : spec.extensions) {
        if (!ok)
            break;
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // This certificate stands as both issuer and subject for any extension value derived from
        // them.
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, name.c_str(), value.c_str());
        ok = ext && X509_add_ext(cert.get(), ext, -1);
        // X509_add_ext keeps its own copy, so the extension is freed here on every round.
        X509_EXTENSION_free(ext);
    }
    // X509_sign returns the signature's size, zero or less on error.
    if (!ok || X509_sign(cert.get(), signer, EVP_sha256()) <= 0) {
        failWithOpenSslReason("could not build the test certificate");
        return nullptr;
    }
    return cert;
}

std::vector<uint8_t> makeCert(const CertSpec& spec, EVP_PKEY* key) {
    X509Ptr cert = makeX509(spec, key);
    unsigned char* out = nullptr;
    // With out null, i2d_X509 allocates the buffer, which OPENSSL_free releases below.
    const int len = cert ? i2d_X509(cert.get(), &out) : -1;
    if (len <= 0) {
        // A null cert was already reported by makeX509.
        if (cert)
            failWithOpenSslReason("could not encode the test certificate");
        return {};
    }
    std::vector<uint8_t> der(out, out + len);
    OPENSSL_free(out);
    return der;
}

std::vector<uint8_t> makeCert(const CertSpec& spec) {
    return makeCert(spec, sharedKey(spec.rsa));
}

KeyPtr makeKey(int rsaBits) {
    // rsaBits 0 selects EC P-256; any other value is the RSA modulus size.
    KeyPtr key(rsaBits ? EVP_RSA_gen(static_cast<unsigned>(rsaBits)) : EVP_EC_gen("P-256"));
    if (!key)
        failWithOpenSslReason("could not generate the test key");
    return key;
}

std::string commonName(const X509* cert) {
    char buf[256] = {};
    // With no common name buf stays zeroed, so the result is empty; longer names are cut to 255
    // bytes.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

} // namespace cv5test
