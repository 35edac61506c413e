// cv5 import, export and delete: the certificate page's import, export and delete on the chosen token.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>

#include <algorithm>

#include "cli/beside_key.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/token_access.h"
#include "manager/certs/cert_texts.h"
#include "manager/certs/export_file.h"
#include "manager/certs/import/cert_import.h"
#include "manager/certs/import/import_ids.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pkcs12_import.h"
#include "manager/token/object_catalogue.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/objects.h"
#include "pkcs11/rv_text.h"

namespace cv5::cli {

using namespace cv5::manager;
using namespace cv5::manager::import;

namespace {

MessageText importText(const ImportMessage& m) {
    return {m.key, m.text};
}

// The DER values of the certificates on the token, as the certificate page hands them to the import.
TokenCertificateList tokenCertificates(CK_FUNCTION_LIST* functions, const CSlotRecord& record) {
    // Objects whose CKA_VALUE cannot be read through the shared login session are left out of the
    // list.
    TokenCertificateList certs;
    for (const CTokenObject& o : record.objects) {
        if (o.objectClass != CKO_CERTIFICATE)
            continue;
        std::vector<uint8_t> value;
        if (pkcs11::readAttribute(functions, g_loginSession, o.handle, CKA_VALUE, value, false) == CKR_OK)
            certs.push_back(std::move(value));
    }
    return certs;
}

QString extensionOf(const QString& path) {
    // Lower-cased, so x.CER is read as cer.
    return QFileInfo(path).suffix().toLower();
}

// The login session with the catalogue read, as the certificate page has it when its buttons work.
int openCertificatePage(const Command& c, ModuleScope& module, SessionGuard& session, CSlotRecord*& record) {
    // The PIN is required before the module is bound, so a missing secret fails with kExitUsage
    // without touching the token.
    const std::optional<QString> pin = requireSecret(c.secrets, Secret::UserPin, c.out);
    if (!pin)
        return kExitUsage;
    if (int rc = module.bind(c.out); rc != kExitOk)
        return rc;
    CK_SLOT_ID slot = 0;
    if (int rc = selectTokenSlot(c.options, c.out, slot); rc != kExitOk)
        return rc;
    if (int rc = openLoginSession(slot, *pin, c.out, session); rc != kExitOk)
        return rc;
    // EnumerateObjects fills the record's object list, which tokenCertificates and findObjects
    // read.
    record = CSlotManager::instance().find(slot);
    if (!EnumerateObjects(*record)) {
        c.out.error(QStringLiteral("The objects of slot %1 cannot be listed.").arg(slot));
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace

int runImport(const Command& c) {
    const QString path = c.options.operands.value(0);
    const QString ext = extensionOf(path);
    // The extension alone picks the path: cer, der and crt are single certificates, and pfx and
    // p12 are PKCS #12 files. p7b is reported and skipped, and any other extension leaves result
    // at kImportNotSupported.
    const bool single =
        ext == QLatin1String("cer") || ext == QLatin1String("der") || ext == QLatin1String("crt");
    const bool pkcs12 = ext == QLatin1String("pfx") || ext == QLatin1String("p12");

    ModuleScope module;
    SessionGuard session;
    CSlotRecord* record = nullptr;
    if (int rc = openCertificatePage(c, module, session, record); rc != kExitOk)
        return rc;
    CK_FUNCTION_LIST* functions = module.functions();
    const TokenCertificateList tokenCerts = tokenCertificates(functions, *record);
    const std::string file = QFile::encodeName(path).toStdString();
    // A new container name is made up front but used only by the ordinary and PKCS #12 imports; a
    // certificate placed beside its key takes that key's name.
    const std::string container = NewContainerName();
    c.out.set("file", path);

    // Cleared before importing because the importers set it to report a duplicate, which is
    // answered below ahead of any other result.
    g_importDuplicate = false;
    int result = kImportNotSupported;
    bool besideKey = false;
    if (ext == QLatin1String("p7b")) {
        c.out.info(QStringLiteral("P7B files are not imported."));
        result = kImportDone;
    } else if (single) {
        BesideKeyImport beside = importBesideKey(functions, g_loginSession, file, tokenCerts);
        besideKey = beside.keyFound;
        // When no key matches, the file is imported on its own into the new container.
        result = beside.keyFound ? beside.result
                                 : ImportCertificateFile(functions, g_loginSession, kCertificateFileLimit,
                                                         file, tokenCerts, container);
        if (beside.keyFound)
            c.out.set("container", QString::fromStdString(beside.containerName));
    } else if (pkcs12) {
        const std::optional<QString> password = requireSecret(c.secrets, Secret::P12Password, c.out);
        if (!password)
            return kExitUsage;
        std::u16string typed = password->toStdU16String();
        const Pkcs12Password bytes = Pkcs12Password::fromText(typed);
        // Only the UTF-16 copy is wiped, once the password bytes have been made from it.
        OPENSSL_cleanse(typed.data(), typed.size() * sizeof(char16_t));
        result = ImportPkcs12File(functions, g_loginSession, file, bytes, tokenCerts, container, 0);
    }
    c.out.set("import_result", result);
    c.out.set("beside_key", besideKey);
    if (g_importDuplicate) {
        g_importDuplicate = false;
        // The message follows the file kind; any file that is not a single certificate gets the
        // PKCS #12 text.
        c.out.error(importText(single ? kImportCertificateExists : kImportPkcs12Duplicate));
        return kExitAlreadyThere;
    }
    // The user is logged out before the result is reported, whether or not the import succeeded.
    functions->C_Logout(session.get());
    if (result != kImportDone) {
        c.out.error(importText(importResultMessage(result)));
        // A removed token maps to kExitNoToken; every other failure maps to kExitImportFailed.
        return result == kImportTokenRemoved ? kExitNoToken : kExitImportFailed;
    }
    // p7b files reach here with kImportDone and get neither a container nor an imported message.
    if (ext != QLatin1String("p7b")) {
        if (!besideKey)
            c.out.set("container", QString::fromStdString(container));
        c.out.info(besideKey ? QStringLiteral("Imported %1 beside its key.").arg(path)
                             : QStringLiteral("Imported %1.").arg(path));
    }
    return kExitOk;
}

int runExport(const Command& c) {
    const QString id = c.options.operands.value(0);
    // A relative name is taken from the working folder; the path checks are the dialog's.
    const QString path = c.options.operands.value(1).isEmpty()
                             ? QString()
                             : QFileInfo(c.options.operands.value(1)).absoluteFilePath();
    // Each rejected path ends with the dialog's own message and kExitExportFailed, before the
    // module is loaded.
    switch (checkExportPath(path)) {
    case ExportPathCheck::Empty:
        c.out.error(kExportEnterPath);
        return kExitExportFailed;
    case ExportPathCheck::NoFileName:
        c.out.error(kExportNoFileName);
        return kExitExportFailed;
    case ExportPathCheck::NoDirectory:
        c.out.error(kExportNoDirectory);
        return kExitExportFailed;
    case ExportPathCheck::Ok:
        break;
    }

    ModuleScope module;
    if (int rc = module.bind(c.out); rc != kExitOk)
        return rc;
    CK_SLOT_ID slot = 0;
    if (int rc = selectTokenSlot(c.options, c.out, slot); rc != kExitOk)
        return rc;
    // Certificates are public objects: no PIN is needed to find and read one.
    SessionGuard session;
    if (int rc = openPublicSession(slot, c.out, session); rc != kExitOk)
        return rc;
    CSlotRecord& record = *CSlotManager::instance().find(slot);
    EnumerateObjects(record);
    const CTokenObject* cert = nullptr;
    // When several certificates answer to the ID, the last one in the catalogue is taken.
    for (const CTokenObject* o : findObjects(record, id))
        if (o->objectClass == CKO_CERTIFICATE)
            cert = o;
    if (!cert) {
        c.out.error(QStringLiteral("No certificate has the ID %1.").arg(id));
        return kExitNotFound;
    }
    const CK_OBJECT_HANDLE handle = cert->handle;
    // The session is closed and the shared login handle cleared before ReadCertificateValue, which
    // is given only the slot and the handle.
    session.reset();
    g_loginSession = CK_INVALID_HANDLE;
    const std::vector<uint8_t> value = ReadCertificateValue(slot, handle);
    // An empty value counts as unreadable.
    if (value.empty()) {
        c.out.error(QStringLiteral("The certificate's value cannot be read."));
        return kExitExportFailed;
    }
    QString why;
    if (!writeFileAtomically(path, value, &why)) {
        c.out.error(kExportWriteFailed);
        // The reason from the write follows the fixed message as a second error.
        c.out.error(why);
        return kExitExportFailed;
    }
    c.out.set("file", path);
    c.out.set("handle", static_cast<qint64>(handle));
    c.out.info(kExportDone);
    return kExitOk;
}

int runDelete(const Command& c) {
    const QString id = c.options.operands.value(0);
    ModuleScope module;
    SessionGuard session;
    CSlotRecord* record = nullptr;
    if (int rc = openCertificatePage(c, module, session, record); rc != kExitOk)
        return rc;
    CK_FUNCTION_LIST* functions = module.functions();
    std::vector<const CTokenObject*> objects = findObjects(*record, id);
    if (objects.empty()) {
        c.out.error(QStringLiteral("No object has the ID %1.").arg(id));
        return kExitNotFound;
    }
    // The ID names a container unless it matched exactly one object whose handle equals the ID
    // read as a number. For example, "42" finding only handle 42 is a single object, while a
    // container ID that finds one object is still treated as a container.
    const bool container = objects.size() > 1 || objects.front()->handle != id.toULongLong();
    QJsonArray deleted;
    // Objects are destroyed in order and the first failure stops the loop, leaving earlier
    // deletions in place.
    for (const CTokenObject* o : objects) {
        const CK_RV rv = functions->C_DestroyObject(g_loginSession, o->handle);
        if (rv != CKR_OK) {
            // A single object fails with the page's plain box text, a container with its message.
            if (container)
                c.out.error(kDeleteFailed);
            else
                c.out.error(QString::fromUtf16(kDeleteLeafFailedText));
            c.out.set("module_result", QString::fromStdString(pkcs11::rvText(rv)));
            // The handles destroyed before the failure are reported, so the caller knows what is
            // gone.
            c.out.set("deleted", deleted);
            // When sessionFailureExit maps rv to kExitNoToken, that code is returned; any other
            // failure gives kExitFailed.
            return sessionFailureExit(rv) == kExitNoToken ? kExitNoToken : kExitFailed;
        }
        deleted.append(static_cast<qint64>(o->handle));
    }
    // Logging out happens only after every object has been destroyed.
    functions->C_Logout(session.get());
    c.out.set("deleted", deleted);
    c.out.info(kDeleteDone);
    return kExitOk;
}

} // namespace cv5::cli
