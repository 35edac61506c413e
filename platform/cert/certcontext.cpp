/*
 * Decodes DER certificates with OpenSSL for a certificate list and viewer. fromDer runs the full
 * d2i_X509 decode and keeps the X509 behind a shared_ptr freed by X509_free, plus a copy of the
 * DER bytes for thumbprints; every accessor reads that X509 on each call. summaryFromDer instead
 * parses with a local ASN.1 template, LightCert, that leaves the public key as a raw algorithm and
 * bit string, and extracts only the validity times and a subject display name. Both reject empty
 * input, trailing bytes and validity times that fail to convert.
 */
#include "platform/cert/certcontext.h"

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace cv5::platform {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The pointer refers into the memory BIO's own buffer, so the text is copied before the caller
// frees the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Converts whatever string type the entry uses to UTF-8 in a buffer OpenSSL allocates. The buffer
// is copied, then freed, and a failed conversion gives an empty string.
std::string asn1Utf8(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    int len = ASN1_STRING_to_UTF8(&out, s);
    if (len < 0)
        return {};
    std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    return text;
}

std::optional<std::string> firstEntry(const X509_NAME* name, int nid) {
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0)
        return std::nullopt;
    return asn1Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
}

std::optional<std::string> altNameEmail(X509* cert, int nid) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, nid, nullptr, nullptr));
    if (!names)
        return std::nullopt;
    std::optional<std::string> found;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_EMAIL)
            found = asn1Utf8(gn->d.rfc822Name);
    }
    GENERAL_NAMES_free(names);
    return found;
}

// The fallbacks run in order: the four subject attributes by NID, then the first e-mail in the
// alternative-name extension altNid names, then the name's first attribute. An empty name with no
// e-mail gives an empty string.
std::string displayName(X509* cert, const X509_NAME* name, int altNid) {
    for (int nid :
         {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        if (auto text = firstEntry(name, nid))
            return *text;
    }
    if (auto mail = altNameEmail(cert, altNid))
        return *mail;
    if (X509_NAME_entry_count(name) > 0)
        return asn1Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
    return {};
}

// Clearing ASN1_STRFLGS_ESC_MSB stops bytes of 0x80 and above from being escaped, so multi-byte
// UTF-8 passes through intact. print_ex returns a negative value on error.
std::string nameLine(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return {};
    // RFC 2253 layout, but UTF-8 characters stay as they are instead of \XX escapes.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0)
        return {};
    return bioText(bio.get());
}

std::vector<uint8_t> nameDer(const X509_NAME* name) {
    unsigned char* out = nullptr;
    int len = i2d_X509_NAME(name, &out);
    if (len <= 0)
        return {};
    std::vector<uint8_t> bytes(out, out + len);
    OPENSSL_free(out);
    return bytes;
}

// ASN1_TIME_to_tm accepts both UTCTime and GeneralizedTime. timegm reads the result as UTC, where
// mktime would apply the local zone.
std::optional<std::time_t> toTimeT(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return std::nullopt;
    return timegm(&tm);
}

std::vector<uint8_t> digest(const std::vector<uint8_t>& data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        return {};
    return std::vector<uint8_t>(out, out + len);
}

// Compares whole seconds, with both ends inclusive. Example: notAfter 1000 gives 0 at t = 1000 and
// 1 at t = 1001; notBefore 500 gives -1 at t = 499.
int validityOf(std::time_t notBefore, std::time_t notAfter, std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    if (t < notBefore)
        return -1;
    if (t > notAfter)
        return 1;
    return 0;
}

// The layout of an X.509 certificate with the public key kept as its algorithm and bit string: the
// same structure checks as d2i_X509 without OpenSSL 3's key decoder set-up.
struct LightPubkey {
    X509_ALGOR* algorithm;
    ASN1_BIT_STRING* key;
};
struct LightTbs {
    ASN1_INTEGER* version;
    ASN1_INTEGER* serial;
    X509_ALGOR* signature;
    X509_NAME* issuer;
    X509_VAL* validity;
    X509_NAME* subject;
    LightPubkey* key;
    ASN1_BIT_STRING* issuerUid;
    ASN1_BIT_STRING* subjectUid;
    STACK_OF(X509_EXTENSION) * extensions;
};
struct LightCert {
    LightTbs* tbs;
    X509_ALGOR* signatureAlgorithm;
    ASN1_BIT_STRING* signature;
};

// Each template lists its fields in the order and with the tags of the certificate's structure:
// [0] explicit version, [1] and [2] implicit unique IDs, [3] explicit extensions. It names members
// of the structs above, so struct and template must change together.
ASN1_SEQUENCE(LightPubkey) = {ASN1_SIMPLE(LightPubkey, algorithm, X509_ALGOR),
                              ASN1_SIMPLE(LightPubkey, key, ASN1_BIT_STRING)} ASN1_SEQUENCE_END(LightPubkey)

    ASN1_SEQUENCE(LightTbs) = {ASN1_EXP_OPT(LightTbs, version, ASN1_INTEGER, 0),
                               ASN1_SIMPLE(LightTbs, serial, ASN1_INTEGER),
                               ASN1_SIMPLE(LightTbs, signature, X509_ALGOR),
                               ASN1_SIMPLE(LightTbs, issuer, X509_NAME),
                               ASN1_SIMPLE(LightTbs, validity, X509_VAL),
                               ASN1_SIMPLE(LightTbs, subject, X509_NAME),
                               ASN1_SIMPLE(LightTbs, key, LightPubkey),
                               ASN1_IMP_OPT(LightTbs, issuerUid, ASN1_BIT_STRING, 1),
                               ASN1_IMP_OPT(LightTbs, subjectUid, ASN1_BIT_STRING, 2),
                               ASN1_EXP_SEQUENCE_OF_OPT(LightTbs, extensions, X509_EXTENSION,
                                                        3)} ASN1_SEQUENCE_END(LightTbs)

        ASN1_SEQUENCE(LightCert) = {ASN1_SIMPLE(LightCert, tbs, LightTbs),
                                    ASN1_SIMPLE(LightCert, signatureAlgorithm, X509_ALGOR),
                                    ASN1_SIMPLE(LightCert, signature,
                                                ASN1_BIT_STRING)} ASN1_SEQUENCE_END(LightCert)

            struct LightCertFree {
    // Freeing through the same template releases every nested member the decode allocated.
    void operator()(LightCert* c) const {
        ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(c), ASN1_ITEM_rptr(LightCert));
    }
};

} // namespace

std::optional<CertContext::Summary> CertContext::summaryFromDer(std::span<const uint8_t> der) {
    if (der.empty())
        return std::nullopt;
    const unsigned char* p = der.data();
    std::unique_ptr<LightCert, LightCertFree> cert(reinterpret_cast<LightCert*>(
        ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(LightCert))));
    // ASN1_item_d2i advances p over what it consumed, so p short of the end means trailing bytes.
    if (!cert || p != der.data() + der.size())
        return std::nullopt;
    auto nb = toTimeT(cert->tbs->validity->notBefore);
    auto na = toTimeT(cert->tbs->validity->notAfter);
    if (!nb || !na)
        return std::nullopt;
    Summary summary;
    summary.notBefore = *nb;
    summary.notAfter = *na;
    // Starts as needing the full context and is cleared only when one of the four subject
    // attributes is found. displayName's other fallbacks need the alternative-name extension,
    // which this parse does not decode.
    summary.fullContextNeeded = true;
    for (int nid :
         {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        if (auto text = firstEntry(cert->tbs->subject, nid)) {
            summary.displayName = std::move(*text);
            summary.fullContextNeeded = false;
            break;
        }
    }
    return summary;
}

int CertContext::Summary::timeValidity(std::chrono::system_clock::time_point now) const {
    return validityOf(notBefore, notAfter, now);
}

std::optional<CertContext> CertContext::fromDer(std::span<const uint8_t> der) {
    if (der.empty())
        return std::nullopt;
    const unsigned char* p = der.data();
    X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!raw)
        return std::nullopt;
    CertContext ctx;
    // Ownership is taken before the trailing-byte check, so returning nullopt there frees the X509
    // along with ctx.
    ctx.cert_.reset(raw, X509_free);
    if (p != der.data() + der.size())
        return std::nullopt;
    auto nb = toTimeT(X509_get0_notBefore(raw));
    auto na = toTimeT(X509_get0_notAfter(raw));
    if (!nb || !na)
        return std::nullopt;
    ctx.notBefore_ = *nb;
    ctx.notAfter_ = *na;
    ctx.der_.assign(der.begin(), der.end());
    return ctx;
}

std::string CertContext::simpleDisplayName() const {
    return displayName(cert_.get(), X509_get_subject_name(cert_.get()), NID_subject_alt_name);
}

std::string CertContext::issuerDisplayName() const {
    return displayName(cert_.get(), X509_get_issuer_name(cert_.get()), NID_issuer_alt_name);
}

int CertContext::timeValidity(std::chrono::system_clock::time_point now) const {
    return validityOf(notBefore_, notAfter_, now);
}

// X509_get_extension_flags makes OpenSSL process the extensions, and EXFLAG_KUSAGE is set only
// when key usage is present. The check keeps out the all-ones value X509_get_key_usage reports for
// a missing extension.
std::optional<uint16_t> CertContext::keyUsage() const {
    if (!(X509_get_extension_flags(cert_.get()) & EXFLAG_KUSAGE))
        return std::nullopt;
    return static_cast<uint16_t>(X509_get_key_usage(cert_.get()) & 0xFFFF);
}

// Example: digitalSignature and keyEncipherment give keyUsage 0x00A0 and 0xA0 here; decipherOnly
// alone gives 0x8000 and 0 here.
uint8_t CertContext::intendedKeyUsage() const {
    auto ku = keyUsage();
    return ku ? static_cast<uint8_t>(*ku & 0xFF) : 0;
}

CertContext::BasicConstraints CertContext::basicConstraints() const {
    BasicConstraints out;
    int crit = 0;
    auto* bc =
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert_.get(), NID_basic_constraints, &crit, nullptr));
    if (!bc)
        return out;
    out.present = true;
    out.isCa = bc->ca != 0;
    // A missing path length constraint leaves pathLength at -1.
    if (bc->pathlen)
        out.pathLength = ASN1_INTEGER_get(bc->pathlen);
    BASIC_CONSTRAINTS_free(bc);
    return out;
}

bool CertContext::isSelfSigned() const {
    // Names are compared as DER bytes, so equal names in different string encodings count as
    // different. Only a match leads to checking the signature with the certificate's own public
    // key.
    if (subjectDer() != issuerDer())
        return false;
    EVP_PKEY* key = X509_get0_pubkey(cert_.get());
    return key && X509_verify(cert_.get(), key) == 1;
}

std::vector<uint8_t> CertContext::sha1Thumbprint() const {
    return digest(der_, EVP_sha1());
}
std::vector<uint8_t> CertContext::sha256Thumbprint() const {
    return digest(der_, EVP_sha256());
}

std::vector<uint8_t> CertContext::subjectDer() const {
    return nameDer(X509_get_subject_name(cert_.get()));
}
std::vector<uint8_t> CertContext::issuerDer() const {
    return nameDer(X509_get_issuer_name(cert_.get()));
}
std::string CertContext::subjectText() const {
    return nameLine(X509_get_subject_name(cert_.get()));
}
std::string CertContext::issuerText() const {
    return nameLine(X509_get_issuer_name(cert_.get()));
}

std::string CertContext::serialHex() const {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_.get());
    // The content bytes hold the magnitude, and the sign lives in the string type, so a negative
    // serial gets a leading minus. Example: bytes 01 A2 give "01A2"; no content bytes give "00".
    std::string hex = toHex({ASN1_STRING_get0_data(serial), static_cast<size_t>(ASN1_STRING_length(serial))});
    if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER)
        hex.insert(hex.begin(), '-');
    return hex.empty() ? "00" : hex;
}

int CertContext::version() const {
    // X509_get_version counts from 0, so a version 1 certificate reports 0.
    return static_cast<int>(X509_get_version(cert_.get())) + 1;
}

std::string CertContext::signatureAlgorithm() const {
    int nid = X509_get_signature_nid(cert_.get());
    // A recognized algorithm gives OpenSSL's long name. Otherwise the result is the OID in dotted
    // form (the final 1 forbids names), cut to fit the 128-byte buffer.
    if (nid != NID_undef)
        return OBJ_nid2ln(nid);
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert_.get());
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    char buf[128] = {};
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

std::string CertContext::publicKeyType() const {
    EVP_PKEY* key = X509_get0_pubkey(cert_.get());
    if (!key)
        return "unknown";
    std::string type;
    // The base id folds key type aliases into one type. For EC the group name, such as prime256v1,
    // is read as a key parameter, falling back to plain "EC". Other types use OpenSSL's own type
    // name.
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return "RSA";
    case EVP_PKEY_RSA_PSS:
        return "RSA-PSS";
    case EVP_PKEY_DSA:
        return "DSA";
    case EVP_PKEY_EC: {
        char group[80] = {};
        size_t len = 0;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len))
            return std::string("EC (") + group + ")";
        return "EC";
    }
    default:
        if (const char* name = EVP_PKEY_get0_type_name(key))
            return name;
        return "unknown";
    }
}

int CertContext::publicKeyBits() const {
    EVP_PKEY* key = X509_get0_pubkey(cert_.get());
    return key ? EVP_PKEY_get_bits(key) : 0;
}

std::vector<CertContext::Extension> CertContext::extensions() const {
    std::vector<Extension> out;
    X509* cert = cert_.get();
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
        Extension e;
        char buf[128] = {};
        OBJ_obj2txt(buf, sizeof buf, obj, 1);
        e.oid = buf;
        int nid = OBJ_obj2nid(obj);
        e.name = nid != NID_undef ? OBJ_nid2ln(nid) : e.oid;
        e.critical = X509_EXTENSION_get_critical(ext) != 0;
        BioPtr bio(BIO_new(BIO_s_mem()));
        // X509V3_EXT_print returns 1 only for extensions OpenSSL can decode. Anything else is
        // shown as the raw extension value in hex, bytes separated by spaces. Each extension gets
        // its own memory BIO.
        if (bio && X509V3_EXT_print(bio.get(), ext, 0, 0) == 1) {
            e.value = bioText(bio.get());
        } else {
            const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
            e.value =
                toHex({ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data))}, ' ');
        }
        // Strips line ends the printer may leave, so each value ends at its last visible
        // character.
        while (!e.value.empty() && (e.value.back() == '\n' || e.value.back() == ' '))
            e.value.pop_back();
        out.push_back(std::move(e));
    }
    return out;
}

// Writes two upper-case digits per byte, high nibble first; the reserve leaves room for a
// separator after every byte. Example: AB 0C with ':' gives "AB:0C", and with 0 gives "AB0C".
std::string CertContext::toHex(std::span<const uint8_t> bytes, char separator) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (separator && i)
            out.push_back(separator);
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

} // namespace cv5::platform
