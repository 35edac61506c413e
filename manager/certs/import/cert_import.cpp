/*
 * Imports a certificate file into the token. It reads and parses the file, takes a new id, and
 * extracts the certificate fields. A value already present on the token is reported as a
 * duplicate; otherwise a certificate object is created with C_CreateObject.
 */
#include "manager/certs/import/cert_import.h"

#include <algorithm>

#include "manager/certs/import/cert_file_reader.h"
#include "manager/certs/import/certificate_fields.h"
#include "manager/certs/import/import_ids.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/object_templates.h"

namespace cv5::manager {
using namespace cv5::manager::import;

int ImportCertificateFile(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, std::size_t sizeLimit,
                          const std::string& path, const TokenCertificateList& tokenCerts,
                          const std::string& containerName) {
    X509Ptr cert;
    if (const int rc = readCertificateFile(path, sizeLimit, cert); rc != kImportDone)
        return rc;

    const auto id = newCertificateId();
    if (!id)
        return kImportGeneralError;

    CertificateFields fields;
    if (!certificateFields(cert.get(), fields))
        return kImportNotSupported;

    // A certificate whose value equals one in tokenCerts byte for byte sets the duplicate flag and
    // counts as done, and nothing is created.
    g_importDuplicate = false;
    if (std::find(tokenCerts.begin(), tokenCerts.end(), fields.value) != tokenCerts.end()) {
        g_importDuplicate = true;
        return kImportDone;
    }

    if (!functions || !functions->C_CreateObject)
        return kImportGeneralError;
    AttributeTemplate t = certificateTemplate(fields, *id, containerName);
    CK_OBJECT_HANDLE handle = 0;
    // Only the return value is used: certificateCreateResult maps it to an import result, and the
    // new handle is not used.
    const CK_RV rv = functions->C_CreateObject(session, t.data(), t.count(), &handle);
    return certificateCreateResult(rv);
}

} // namespace cv5::manager
