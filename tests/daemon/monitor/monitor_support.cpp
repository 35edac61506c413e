/*
 * Builds test material with OpenSSL (RSA keys, their moduli, signed DER certificates, UTF-16LE
 * names) and writes or reads objects on a token through the module's PKCS#11 function list.
 * TokenWriter loads the module and takes its function list once, in its constructor. Each later
 * call opens its own session and closes it before returning, so no session outlives a call. The
 * creating calls and destroy log in as the user with the stored PIN; attribute reads without
 * logging in. addCertificate, addForeignCertificate and addPublicKey fill attribute templates that
 * point into their own local copies and hand them to the shared create.
 */
#include "monitor_support.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace cv5test {

// Lets Key, a unique_ptr, release OpenSSL keys with the matching free function.
void KeyDeleter::operator()(EVP_PKEY* k) const {
    EVP_PKEY_free(k);
}

// OpenSSL's EVP_RSA_gen uses the public exponent 65537, which is why addPublicKey can write the
// fixed exponent bytes 01 00 01.
Key makeKey() {
    return Key(EVP_RSA_gen(1024));
}

// BN_num_bytes sizes the buffer, and BN_bn2bin writes big-endian with no leading zero byte, so a
// 1024-bit key gives 128 bytes. The BIGNUM returned by the getter is owned here and freed after
// copying.
Bytes modulusOf(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

namespace {

// Parses an OpenSSL extension string such as "critical,CA:TRUE" for the given NID and throws when
// it cannot be parsed. X509_add_ext appends a copy at the end (-1), so the parsed extension is
// freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // The context has no config database, so values that refer to config sections cannot be used.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

// Certificate fields and extensions are set first and the signature is made last, because signing
// covers everything already in the certificate.
Bytes makeCertificate(const CertSpec& spec) {
    X509* cert = X509_new();
    // The value 2 selects X.509 v3, the version that can carry the extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
    // notBefore is one hour back, so a certificate made just now is already valid; notAfter is now
    // plus validSeconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.validSeconds);
    X509_set_pubkey(cert, spec.key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
    // The issuer name holds only a CN and does not depend on which key signs. A certificate signed
    // with its own key can still name "Test Issuer CA" when issuerKey is set to the subject key.
    if (spec.issuerKey) {
        X509_NAME* issuer = X509_NAME_new();
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(spec.issuerCn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, issuer);
        X509_NAME_free(issuer);
    } else {
        X509_set_issuer_name(cert, subject);
    }
    // -1 adds no basicConstraints. 0 adds a non-critical CA:FALSE, and any other value adds a
    // critical CA:TRUE.
    if (spec.basicConstraintsCa >= 0)
        addExt(cert, cert, NID_basic_constraints, spec.basicConstraintsCa ? "critical,CA:TRUE" : "CA:FALSE");
    if (!spec.keyUsage.empty())
        addExt(cert, cert, NID_key_usage, spec.keyUsage);
    // The signer is issuerKey when one is set and otherwise the subject's own key, which makes the
    // certificate self-signed.
    X509_sign(cert, spec.issuerKey ? spec.issuerKey : spec.key, EVP_sha256());
    // Two-pass DER encoding: a null output pointer only returns the length. The second call writes
    // into the sized buffer and advances p past the written bytes.
    const int len = i2d_X509(cert, nullptr);
    Bytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    return der;
}

// Each char becomes a low byte with a zero high byte, so only ASCII maps correctly. Example: "Ab"
// gives 41 00 62 00 00 00.
Bytes wideBytes(const std::string& ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Throws with the loader's error text when the library cannot be opened or has no function list.
// The result of initialize is not checked, as the comment below explains.
TokenWriter::TokenWriter(const std::string& modulePath, std::string userPin) : pin_(std::move(userPin)) {
    if (!loader_.openLibrary(modulePath) || !loader_.takeFunctionList())
        throw std::runtime_error(loader_.error().text());
    f_ = loader_.functions();
    // Fails when this process initialised the module already: that owner finalises it.
    loader_.initialize();
}

TokenWriter::~TokenWriter() = default;

// Returns 0 when the session cannot be opened or the object is not created; the login result is
// not checked. templ is non-const because C_CreateObject takes a non-const attribute pointer.
CK_OBJECT_HANDLE TokenWriter::create(CK_SLOT_ID slot, std::vector<CK_ATTRIBUTE>& templ) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return 0;
    f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin_.data()), pin_.size());
    CK_OBJECT_HANDLE h = 0;
    if (f_->C_CreateObject(s, templ.data(), templ.size(), &h) != CKR_OK)
        h = 0;
    f_->C_CloseSession(s);
    return h;
}

// Every attribute points into a local copy, and those copies live until create returns. The
// container length includes the terminating zero that std::string keeps after its data, while
// CKA_ID is stored without one. The friendly-name attribute is added only when a name was passed,
// even an empty one.
CK_OBJECT_HANDLE TokenWriter::addCertificate(CK_SLOT_ID slot, const Bytes& der, const std::string& id,
                                             const std::string& container,
                                             const std::optional<Bytes>& friendlyName) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    Bytes value = der;
    std::string idText = id;
    std::string cont = container;
    Bytes name = friendlyName.value_or(Bytes{});
    std::vector<CK_ATTRIBUTE> t = {
        {CKA_CLASS, &cls, sizeof cls},          {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},          {CKA_VALUE, value.data(), value.size()},
        {CKA_ID, idText.data(), idText.size()}, {CKA_VENDOR_CONTAINER_NAME, cont.data(), cont.size() + 1}};
    if (friendlyName)
        t.push_back({CKA_VENDOR_FRIENDLY_NAME, name.data(), name.size()});
    return create(slot, t);
}

// Same template as addCertificate without CKA_VENDOR_CONTAINER_NAME, so the object has no
// container name.
CK_OBJECT_HANDLE TokenWriter::addForeignCertificate(CK_SLOT_ID slot, const Bytes& der,
                                                    const std::string& id) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    Bytes value = der;
    std::string idText = id;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_VALUE, value.data(), value.size()},
                                   {CKA_ID, idText.data(), idText.size()}};
    return create(slot, t);
}

// CKA_ENCRYPT follows the flag. The modulus comes from the key, while the exponent is fixed at
// 65537, matching what makeKey generates.
CK_OBJECT_HANDLE TokenWriter::addPublicKey(CK_SLOT_ID slot, EVP_PKEY* key, const std::string& id,
                                           const std::string& container, bool encrypt) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL enc = encrypt ? CK_TRUE : CK_FALSE;
    Bytes modulus = modulusOf(key);
    Bytes exponent = {0x01, 0x00, 0x01};
    std::string idText = id;
    std::string cont = container;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_ENCRYPT, &enc, sizeof enc},
                                   {CKA_MODULUS, modulus.data(), modulus.size()},
                                   {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                                   {CKA_ID, idText.data(), idText.size()},
                                   {CKA_VENDOR_CONTAINER_NAME, cont.data(), cont.size() + 1}};
    return create(slot, t);
}

// Returns the C_OpenSession error when no session opens; otherwise returns the C_DestroyObject
// result.
CK_RV TokenWriter::destroy(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    CK_RV rv = f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    if (rv != CKR_OK)
        return rv;
    f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin_.data()), pin_.size());
    rv = f_->C_DestroyObject(s, handle);
    f_->C_CloseSession(s);
    return rv;
}

// Uses the two-call PKCS#11 pattern: the first call, with a null pValue, yields the length and the
// second fills a buffer of that size. Returns nullopt when the session fails, the attribute is
// unavailable, or either call fails. The session is read-only and not logged in, so only
// attributes readable without login come back.
std::optional<Bytes> TokenWriter::attribute(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle,
                                            CK_ATTRIBUTE_TYPE type) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return std::nullopt;
    CK_ATTRIBUTE a{type, nullptr, 0};
    std::optional<Bytes> out;
    if (f_->C_GetAttributeValue(s, handle, &a, 1) == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        if (f_->C_GetAttributeValue(s, handle, &a, 1) == CKR_OK)
            out = v;
    }
    f_->C_CloseSession(s);
    return out;
}

} // namespace cv5test
