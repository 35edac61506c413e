/*
 * Imports one PKCS#12 file as a key container on a token. The file is read and parsed with each
 * password form, and must yield an RSA key and a certificate. The certificate is then checked
 * against those already on the token and against the key. After that the RSA parts are extracted,
 * and the private key, public key and certificate are created in that order through
 * ImportTransaction. The transaction records each handle it creates, and its destructor destroys
 * them all unless commit ran, so every early return after the first creation takes back what was
 * written.
 */
#include "manager/certs/import/pkcs12_import.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <openssl/err.h>

#include "manager/certs/import/certificate_fields.h"
#include "manager/certs/import/import_ids.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/object_templates.h"
#include "manager/certs/import/pkcs12_parser.h"
#include "manager/certs/import/rsa_key.h"

namespace cv5::manager {
using namespace cv5::manager::import;

namespace {

// Maps each file state to a result code; a parse that fails with every password form counts as a
// wrong password.
int readPkcs12(const std::string& path, const Pkcs12Password& password, Pkcs12Contents& contents) {
    Pkcs12Ptr p12;
    switch (readPkcs12File(path, p12)) {
    case Pkcs12FileState::NotFound:
        return kImportFileNotFound;
    case Pkcs12FileState::NotPkcs12:
        return kImportNotSupported;
    case Pkcs12FileState::Read:
        break;
    }
    if (!parsePkcs12WithAny(p12.get(), password.forms(), contents))
        return kImportWrongPassword;
    // A key of any type other than RSA, or a file without a matching certificate, is refused even
    // though it parsed.
    if (!contents.key || EVP_PKEY_get_base_id(contents.key.get()) != EVP_PKEY_RSA || !contents.cert)
        return kImportNotSupported;
    return kImportDone;
}

// Creates objects on the token and takes back all of them unless the import is committed.
class ImportTransaction {
public:
    ImportTransaction(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::string label)
        : f_(f), s_(s), label_(std::move(label)) {}
    ~ImportTransaction() { rollback(); }
    ImportTransaction(const ImportTransaction&) = delete;
    ImportTransaction& operator=(const ImportTransaction&) = delete;

    // Only handles of successful creations are recorded, so a rollback only tries to destroy
    // objects that exist; kind is stored as a bare pointer and must outlive the transaction, as
    // the string literals passed here do.
    CK_RV create(AttributeTemplate& t, const char* kind) {
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = f_->C_CreateObject(s_, t.data(), t.count(), &h);
        if (rv == CKR_OK)
            created_.push_back({h, kind});
        return rv;
    }
    void commit() { committed_ = true; }

    // Destroys what was created, each object tried twice; false when an object stays on the token (each
    // one is named on stderr, as nothing else would tell of it).
    bool rollback() {
        if (committed_)
            return true;
        // Set before destroying so that a second call, such as the destructor after the failure
        // lambda, returns at once and makes no further attempts.
        committed_ = true;
        bool clean = true;
        for (const Created& c : created_) {
            CK_RV rv = f_->C_DestroyObject(s_, c.handle);
            // One retry after a failed C_DestroyObject; only a second failure counts the object as
            // left.
            if (rv != CKR_OK)
                rv = f_->C_DestroyObject(s_, c.handle);
            if (rv != CKR_OK) {
                clean = false;
                std::string label = label_; // from the file: no control characters reach the terminal
                for (char& ch : label)
                    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
                        ch = '?';
                std::fprintf(stderr, "CV5 import: the %s \"%s\" stays on the token (C_DestroyObject 0x%lX)\n",
                             c.kind, label.c_str(), static_cast<unsigned long>(rv));
            }
        }
        // Cleared so that the handles are not used again.
        created_.clear();
        return clean;
    }

private:
    struct Created {
        CK_OBJECT_HANDLE handle;
        const char* kind;
    };
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE s_;
    std::string label_;
    std::vector<Created> created_;
    bool committed_ = false;
};

} // namespace

int ImportPkcs12File(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const std::string& path,
                     const Pkcs12Password& password, const TokenCertificateList& tokenCerts,
                     const std::string& containerName, int usage) {
    // The id is generated before the file is opened; without one nothing is read.
    const auto id = newKeyPairId();
    if (!id)
        return kImportGeneralError;

    Pkcs12Contents contents;
    if (const int rc = readPkcs12(path, password, contents); rc != kImportDone)
        return rc;
    contents.others.clear(); // further certificates of the file are not written

    CertificateFields fields;
    if (!certificateFields(contents.cert.get(), fields))
        return kImportNoSpace;

    g_importDuplicate = false;
    // Matches the certificate's DER bytes, the same bytes that later become CKA_VALUE, against the
    // token's list; a match writes nothing.
    if (std::find(tokenCerts.begin(), tokenCerts.end(), fields.value) != tokenCerts.end()) {
        g_importDuplicate = true;
        return kImportNoSpace;
    }

    // A certificate that does not belong to the key would make a container whose parts disagree.
    EvpPkeyPtr certKey(X509_get_pubkey(contents.cert.get()));
    if (!certKey || !samePublicKey(certKey.get(), contents.key.get())) {
        // Drops the queued OpenSSL errors of this failed comparison so that they do not reach
        // later checks.
        ERR_clear_error();
        return kImportNotSupported;
    }

    RsaComponents key;
    if (extractRsaComponents(contents.key.get(), key) == RsaKeyState::Unusable)
        return kImportNoSpace;
    // From here on the private key exists only as the extracted components.
    contents.key.reset();

    // Checked before any object is created, so these returns need no rollback.
    if (!functions || !functions->C_CreateObject || !functions->C_DestroyObject)
        return kImportNoSpace;

    const UsageFlags flags = usageFlags(usage);
    // The label is copied in for the stderr message of a failed rollback.
    ImportTransaction tx(functions, session, fields.label);
    // A failed creation; an object the rollback could not take back is what the user must hear of.
    auto failed = [&tx](CK_RV rv) { return tx.rollback() ? pkcs12CreateResult(rv) : int(kImportObjectLeft); };
    {
        AttributeTemplate t =
            privateKeyTemplate(fields.label, *id, fields.subject, key, containerName, flags);
        // The template already holds its own copies, so the components are reset before the first
        // token call.
        key = {};
        if (const CK_RV rv = tx.create(t, "private key"); rv != CKR_OK)
            return failed(rv);
    }
    {
        SecureBytes n, e;
        // The public parts come from the certificate's key, which has already been checked to be
        // the same key as the private one.
        rsaPublicParts(certKey.get(), n, e);
        AttributeTemplate t =
            publicKeyTemplate(fields.label, *id, fields.subject, n, e, containerName, flags);
        if (const CK_RV rv = tx.create(t, "public key"); rv != CKR_OK)
            return failed(rv);
    }
    {
        AttributeTemplate t = certificateTemplate(fields, *id, containerName);
        if (const CK_RV rv = tx.create(t, "certificate"); rv != CKR_OK)
            return failed(rv);
    }
    // Makes the destructor's rollback return at once, so all three objects stay on the token.
    tx.commit();
    return kImportDone;
}

} // namespace cv5::manager
