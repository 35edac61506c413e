/*
 * Imports a certificate file into the container of the RSA key pair it belongs to. The
 * certificate's modulus and exponent are read through OpenSSL and compared with each public key
 * object on the token, after leading zero bytes are removed from both sides. The first match
 * supplies the CKA_ID and container name for the new certificate object. The result tells the
 * caller whether a key matched, so the caller can fall back to an ordinary import.
 */
#include "cli/beside_key.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <optional>

#include "manager/certs/import/cert_file_reader.h"
#include "manager/certs/import/cert_import.h"
#include "manager/certs/import/certificate_fields.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/object_templates.h"
#include "pkcs11/objects.h"
#include "pkcs11/vendor.h"

namespace cv5::cli {

using namespace cv5::manager;
using namespace cv5::manager::import;

std::vector<uint8_t> stripLeadingZeros(std::vector<uint8_t> bytes) {
    // Example: {0x00, 0x00, 0x01, 0x00} becomes {0x01, 0x00}; an all-zero or empty input becomes
    // empty.
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
    bytes.erase(bytes.begin(), first);
    return bytes;
}

namespace {

std::vector<uint8_t> bnParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return {};
    // BN_num_bytes gives the shortest big-endian form, so the result has no leading zero; a failed
    // read returns empty, which the caller rejects.
    std::vector<uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

struct KeyMatch {
    std::vector<uint8_t> id;
    std::string containerName;
};

std::optional<KeyMatch> findKeyFor(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                   const std::vector<uint8_t>& modulus,
                                   const std::vector<uint8_t>& exponent) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof(cls)}};
    for (CK_OBJECT_HANDLE h : pkcs11::findObjects(functions, session, tmpl)) {
        std::vector<uint8_t> n, e, id, container;
        // Keys whose modulus or exponent cannot be read are skipped rather than ending the search.
        if (pkcs11::readAttribute(functions, session, h, CKA_MODULUS, n, false) != CKR_OK ||
            pkcs11::readAttribute(functions, session, h, CKA_PUBLIC_EXPONENT, e, false) != CKR_OK)
            continue;
        if (stripLeadingZeros(n) != modulus || stripLeadingZeros(e) != exponent)
            continue;
        // A matching key that lacks a readable CKA_ID or container name is passed over for the
        // next candidate.
        if (pkcs11::readAttribute(functions, session, h, CKA_ID, id, false) != CKR_OK ||
            pkcs11::readAttribute(functions, session, h, CKA_VENDOR_CONTAINER_NAME, container, false) !=
                CKR_OK)
            continue;
        // The container name ends at its first NUL.
        const auto nul = std::find(container.begin(), container.end(), uint8_t{0});
        return KeyMatch{std::move(id), std::string(container.begin(), nul)};
    }
    return std::nullopt;
}

} // namespace

BesideKeyImport importBesideKey(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                const std::string& path, const TokenCertificateList& tokenCerts) {
    BesideKeyImport out;
    X509Ptr cert;
    if (readCertificateFile(path, kCertificateFileLimit, cert) != kImportDone)
        return out;
    const EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return out;
    const std::vector<uint8_t> n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
    const std::vector<uint8_t> e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
    if (n.empty() || e.empty())
        return out;
    const std::optional<KeyMatch> match = findKeyFor(functions, session, n, e);
    if (!match)
        return out;
    out.keyFound = true;
    out.containerName = match->containerName;

    CertificateFields fields;
    if (!certificateFields(cert.get(), fields)) {
        out.result = kImportNotSupported;
        return out;
    }
    // The flag is cleared before the check because the caller reads it after the call to tell a
    // duplicate from a success.
    g_importDuplicate = false;
    if (std::find(tokenCerts.begin(), tokenCerts.end(), fields.value) != tokenCerts.end()) {
        g_importDuplicate = true;
        // A duplicate still reports kImportDone with keyFound set; the caller looks at the flag to
        // tell them apart.
        out.result = kImportDone;
        return out;
    }
    AttributeTemplate t = certificateTemplate(fields, match->id, match->containerName);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    out.result = certificateCreateResult(functions->C_CreateObject(session, t.data(), t.count(), &handle));
    return out;
}

} // namespace cv5::cli
