/*
 * Builds a signed PKCS#10 request from subject text and RSA key material, while a function
 * supplied by the caller does the signing itself. parseSubject turns the slash form into the
 * X509_NAME the request uses. checkKeyUsage lets a caller reject bad key usage text early, through
 * the same extension builder that buildSignedRequest uses later. buildSignedRequest assembles the
 * request, encodes its to-be-signed part and hands those bytes to the signer, then installs the
 * returned signature and verifies it before writing PEM. Every OpenSSL object is held by a
 * unique_ptr alias, so each early return frees what was made so far.
 */
#include "cli/csr.h"

#include <QStringList>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace cv5::cli {

namespace {

// A stateless deleter: the free function is a template argument and the call operator is itself a
// template, so one helper serves every pointer alias below.
template <auto Fn> struct Free {
    template <typename T> void operator()(T* p) const { Fn(p); }
};
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using AlgorPtr = std::unique_ptr<X509_ALGOR, Free<X509_ALGOR_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;

// Frees the stack and every extension still in it, so an extension pushed into an ExtStackPtr
// belongs to that stack.
void freeExtensions(STACK_OF(X509_EXTENSION) * s) {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
using ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Free<freeExtensions>>;

ExtPtr keyUsageExtension(const QString& keyUsage) {
    // With the default usage the text becomes "critical,digitalSignature,keyEncipherment"; the
    // prefix makes the extension critical.
    const QByteArray value = "critical," + keyUsage.toLatin1();
    ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, nullptr, NID_key_usage, value.constData()));
    // No configuration or context is needed for key usage. On an unknown name the call returns
    // null and leaves errors queued, and the queue is cleared whether it worked or not.
    ERR_clear_error();
    return ext;
}

PkeyPtr publicKey(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent) {
    BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    BnPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    BldPtr bld(OSSL_PARAM_BLD_new());
    // Any failure returns null; the BIGNUMs, the builder and the parameters are freed by their
    // owners on every path.
    if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    // The caller owns the new public-only RSA key.
    return PkeyPtr(key);
}

} // namespace

X509NamePtr parseSubject(const QString& text, QString& error) {
    if (!text.startsWith(u'/')) {
        error = QStringLiteral("the subject must look like /CN=name/O=organisation");
        return nullptr;
    }
    // Split on '/' that is not escaped; "\/" stands for a '/' in a value.
    QStringList parts;
    QString current;
    // Starts at 1 to skip the leading '/'. A backslash takes the next character literally, so
    // "/CN=A\/B/O=X" splits into "CN=A/B" and "O=X". A backslash that is the last character is
    // kept as it is.
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (text[i] == u'\\' && i + 1 < text.size()) {
            current += text[++i];
        } else if (text[i] == u'/') {
            parts << current;
            current.clear();
        } else {
            current += text[i];
        }
    }
    // The last part is always added, so a trailing '/' (or the bare text "/") gives an empty part
    // that fails the check below.
    parts << current;
    X509NamePtr name(X509_NAME_new());
    for (const QString& part : parts) {
        const qsizetype eq = part.indexOf(u'=');
        // Rejects a part with no '=', an empty type ("=x") or an empty value ("CN="). Only the
        // first '=' splits, so a value may itself contain '='.
        if (eq <= 0 || eq + 1 >= part.size()) {
            error = QStringLiteral("\"%1\" is not of the form TYPE=value").arg(part);
            return nullptr;
        }
        // The type is trimmed and passed as Latin-1 for OpenSSL to look up by name. The value
        // keeps its spaces and goes in as UTF-8.
        const QByteArray type = part.left(eq).trimmed().toLatin1();
        const QByteArray value = part.mid(eq + 1).toUtf8();
        // Location -1 appends each entry, so the name keeps the order the text gave.
        if (!X509_NAME_add_entry_by_txt(name.get(), type.constData(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.constData()),
                                        static_cast<int>(value.size()), -1, 0)) {
            ERR_clear_error();
            error =
                QStringLiteral("\"%1\" is not a name attribute OpenSSL knows, or its value does not fit it")
                    .arg(QString::fromLatin1(type));
            return nullptr;
        }
    }
    return name;
}

std::string simpleDisplayName(const X509_NAME* name) {
    // The first entry of the first attribute present wins. If an entry cannot be converted to
    // UTF-8, the next attribute is tried.
    for (int nid :
         {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const int at = X509_NAME_get_index_by_NID(name, nid, -1);
        if (at < 0)
            continue;
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
        if (n < 0)
            continue;
        std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
        return out;
    }
    // The fallback is the first entry of any type; the result is empty when the name has no
    // entries or that entry cannot be converted.
    if (X509_NAME_entry_count(name) > 0) {
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
        if (n >= 0) {
            std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
            OPENSSL_free(utf8);
            return out;
        }
    }
    return {};
}

bool checkKeyUsage(const QString& keyUsage, QString& error) {
    // Builds the extension only to learn whether OpenSSL accepts the text, and drops it at once.
    if (!keyUsageExtension(keyUsage)) {
        error = QStringLiteral("\"%1\" is not a list of key usages (for example %2)")
                    .arg(keyUsage, QLatin1String(kDefaultKeyUsage));
        return false;
    }
    return true;
}

bool buildSignedRequest(const X509_NAME* subject, const QString& keyUsage,
                        const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent,
                        const RequestSigner& signer, std::string& pem, QString& error) {
    PkeyPtr key = publicKey(modulus, exponent);
    ReqPtr req(X509_REQ_new());
    ExtPtr usage = keyUsageExtension(keyUsage);
    ExtStackPtr exts(sk_X509_EXTENSION_new_null());
    if (!key || !req || !usage || !exts) {
        error = QStringLiteral("the request cannot be built (key or key usage refused)");
        return false;
    }
    // The stack now owns the extension and frees it with itself.
    sk_X509_EXTENSION_push(exts.get(), usage.release());
    AlgorPtr alg(X509_ALGOR_new());
    if (!X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) ||
        !X509_REQ_set_subject_name(req.get(), subject) || !X509_REQ_set_pubkey(req.get(), key.get()) ||
        !X509_REQ_add_extensions(req.get(), exts.get()) || !alg ||
        !X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr) ||
        !X509_REQ_set1_signature_algo(req.get(), alg.get())) {
        error = QStringLiteral("the request cannot be built");
        return false;
    }

    unsigned char* tbsBytes = nullptr;
    // Encodes the request info again as it now stands. OpenSSL allocates the DER, which is copied
    // into tbs and freed at once.
    const int tbsLength = i2d_re_X509_REQ_tbs(req.get(), &tbsBytes);
    if (tbsLength <= 0) {
        error = QStringLiteral("the request cannot be encoded");
        return false;
    }
    const std::vector<uint8_t> tbs(tbsBytes, tbsBytes + tbsLength);
    OPENSSL_free(tbsBytes);
    std::vector<uint8_t> signature;
    // An empty signature counts as a failure even when the signer returns true.
    if (!signer(tbs, signature) || signature.empty()) {
        error = QStringLiteral("the token did not sign the request");
        return false;
    }
    BitStringPtr sig(ASN1_BIT_STRING_new());
    if (!sig || !ASN1_BIT_STRING_set(sig.get(), signature.data(), static_cast<int>(signature.size()))) {
        error = QStringLiteral("the signature cannot be set");
        return false;
    }
    // A whole number of bytes: no unused bits.
    sig->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    sig->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    // The request takes ownership of the bit string.
    X509_REQ_set0_signature(req.get(), sig.release());
    // Checks the token's signature against the key built from modulus and exponent. A signature
    // made with another key, hash or padding is refused here, before any PEM is written.
    if (X509_REQ_verify(req.get(), key.get()) != 1) {
        ERR_clear_error();
        error = QStringLiteral("the token's signature does not verify with the public key");
        return false;
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509_REQ(bio.get(), req.get())) {
        error = QStringLiteral("the request cannot be written as PEM");
        return false;
    }
    char* data = nullptr;
    // The memory BIO's length, not a terminator, bounds the copy; the BIO and its buffer are freed
    // on return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<std::size_t>(n));
    return true;
}

} // namespace cv5::cli
