// cv5 request: a key pair generated on the token in a new container, laid out as the PKCS#12 import
// lays one out, and a PKCS#10 request signed by its private key on the token.
#include <QFileInfo>

#include "cli/commands.h"
#include "cli/csr.h"
#include "cli/exit_codes.h"
#include "cli/token_access.h"
#include "manager/certs/export_file.h"
#include "manager/certs/import/import_ids.h"
#include "manager/certs/import/object_templates.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/objects.h"
#include "pkcs11/rv_text.h"
#include "pkcs11/vendor.h"

namespace cv5::cli {

using namespace cv5::manager;
using namespace cv5::manager::import;

namespace {

// Turns a PKCS#11 return code into the text used both in error messages and in the "module_result"
// field.
QString rvString(CK_RV rv) {
    return QString::fromStdString(pkcs11::rvText(rv));
}

// SHA-256 with RSA PKCS#1 v1.5, computed by the token.
bool signOnToken(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                 const std::vector<uint8_t>& data, std::vector<uint8_t>& signature, CK_RV& rv) {
    // The signature length is asked for first: C_Sign with a null buffer only reports the size
    // into length. The buffer is resized and signed into, then resized again to the length the
    // second call reports. rv keeps the failing call's code so the caller can tell a token failure
    // from any other failure of the request.
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    if ((rv = f->C_SignInit(session, &mechanism, key)) != CKR_OK)
        return false;
    auto* in = const_cast<CK_BYTE_PTR>(data.data());
    CK_ULONG length = 0;
    if ((rv = f->C_Sign(session, in, data.size(), nullptr, &length)) != CKR_OK)
        return false;
    signature.resize(length);
    if ((rv = f->C_Sign(session, in, data.size(), signature.data(), &length)) != CKR_OK)
        return false;
    signature.resize(length);
    return true;
}

} // namespace

// All checks that need no token come first: subject, key usage, output folder and PIN. A usage
// error therefore returns kExitUsage before the module is bound. Only then are the module bound,
// the slot selected and the user logged in.
int runRequest(const Command& c) {
    QString why;
    const X509NamePtr subject = parseSubject(c.options.subject, why);
    if (!subject) {
        c.out.error(QStringLiteral("--subject: %1").arg(why));
        return kExitUsage;
    }
    // An empty --key-usage falls back to kDefaultKeyUsage, and that value is checked like any
    // other.
    const QString keyUsage =
        c.options.keyUsage.isEmpty() ? QString::fromLatin1(kDefaultKeyUsage) : c.options.keyUsage;
    if (!checkKeyUsage(keyUsage, why)) {
        c.out.error(QStringLiteral("--key-usage: %1").arg(why));
        return kExitUsage;
    }
    // The absolute path is what gets written and reported as "file". checkExportPath looks only at
    // whether its folder exists, so an existing file at that path is not refused here.
    const QString outPath = QFileInfo(c.options.out).absoluteFilePath();
    if (checkExportPath(outPath) != ExportPathCheck::Ok) {
        c.out.error(QStringLiteral("--out: the folder of %1 does not exist.").arg(c.options.out));
        return kExitUsage;
    }
    // requireSecret has already printed where the PIN was looked for, so only the exit code is
    // left to return.
    const std::optional<QString> pin = requireSecret(c.secrets, Secret::UserPin, c.out);
    if (!pin)
        return kExitUsage;

    // Locals are destroyed in reverse order, so the session guard declared below goes before this
    // scope. The module is unbound on every return after this line.
    ModuleScope module;
    if (int rc = module.bind(c.out); rc != kExitOk)
        return rc;
    CK_SLOT_ID slot = 0;
    if (int rc = selectTokenSlot(c.options, c.out, slot); rc != kExitOk)
        return rc;
    SessionGuard session;
    if (int rc = openLoginSession(slot, *pin, c.out, session); rc != kExitOk)
        return rc;
    CK_FUNCTION_LIST* f = module.functions();

    // The identifiers and labels of a PKCS#12 import: a fresh container name, a GUID text as CKA_ID, the
    // subject's display name as label.
    const std::string container = NewContainerName();
    const std::optional<std::vector<uint8_t>> id = newKeyPairId();
    if (container.empty() || !id) {
        c.out.error(QStringLiteral("No identifier could be made for the new container."));
        return kExitFailed;
    }
    const std::string label = simpleDisplayName(subject.get());
    // With a pointer to null, i2d_X509_NAME allocates the DER buffer itself. The bytes are copied
    // into subjectDer and the buffer is freed at once.
    unsigned char* derBytes = nullptr;
    const int derLength = i2d_X509_NAME(subject.get(), &derBytes);
    if (derLength <= 0) {
        c.out.error(QStringLiteral("--subject cannot be encoded."));
        return kExitUsage;
    }
    const std::vector<uint8_t> subjectDer(derBytes, derBytes + derLength);
    OPENSSL_free(derBytes);

    // The public and private templates share label, CKA_ID, subject and container name. The same
    // CKA_ID is what containersJson later groups the two keys by.
    AttributeTemplate pub;
    pub.addUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    pub.addBool(CKA_TOKEN, true);
    pub.addBool(CKA_PRIVATE, false);
    pub.addText(CKA_LABEL, label, false);
    pub.addUlong(CKA_KEY_TYPE, CKK_RSA);
    pub.addBytes(CKA_ID, *id);
    pub.addBytes(CKA_SUBJECT, subjectDer);
    pub.addUlong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(c.options.bits));
    // The bytes 0x01 0x00 0x01 are the exponent 65537, big-endian.
    pub.addBytes(CKA_PUBLIC_EXPONENT, std::vector<uint8_t>{0x01, 0x00, 0x01});
    pub.addText(CKA_VENDOR_CONTAINER_NAME, container, true);
    pub.addBool(CKA_ENCRYPT, true);
    pub.addBool(CKA_VERIFY, true);
    AttributeTemplate priv;
    priv.addUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    priv.addBool(CKA_TOKEN, true);
    priv.addBool(CKA_PRIVATE, true);
    priv.addText(CKA_LABEL, label, false);
    priv.addUlong(CKA_KEY_TYPE, CKK_RSA);
    priv.addBytes(CKA_ID, *id);
    priv.addBytes(CKA_SUBJECT, subjectDer);
    priv.addText(CKA_VENDOR_CONTAINER_NAME, container, true);
    priv.addBool(CKA_DECRYPT, true);
    priv.addBool(CKA_SIGN, true);
    // Made on the token, the private key never needs to leave it.
    priv.addBool(CKA_SENSITIVE, true);
    priv.addBool(CKA_EXTRACTABLE, false);

    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubHandle = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privHandle = CK_INVALID_HANDLE;
    CK_RV rv = f->C_GenerateKeyPair(session.get(), &mechanism, pub.data(), pub.count(), priv.data(),
                                    priv.count(), &pubHandle, &privHandle);
    if (rv != CKR_OK) {
        c.out.error(QStringLiteral("The token did not generate the key pair: %1.").arg(rvString(rv)));
        c.out.set("module_result", rvString(rv));
        // A token that has gone away gives kExitNoToken; every other generation failure gives
        // kExitFailed.
        return sessionFailureExit(rv) == kExitNoToken ? kExitNoToken : kExitFailed;
    }
    // Nothing half made stays behind: without its request the pair is removed again.
    auto discard = [&] {
        f->C_DestroyObject(session.get(), privHandle);
        f->C_DestroyObject(session.get(), pubHandle);
    };

    std::vector<uint8_t> modulus, exponent;
    // Because || short-circuits, a failed modulus read skips the exponent read, and rv holds the
    // code of whichever call failed.
    if ((rv = pkcs11::readAttribute(f, session.get(), pubHandle, CKA_MODULUS, modulus, false)) != CKR_OK ||
        (rv = pkcs11::readAttribute(f, session.get(), pubHandle, CKA_PUBLIC_EXPONENT, exponent, false)) !=
            CKR_OK) {
        discard();
        c.out.error(QStringLiteral("The new public key cannot be read: %1.").arg(rvString(rv)));
        return kExitFailed;
    }
    // signRv changes from CKR_OK only when the token's signing fails. The message below uses that
    // to choose between the token's code and why from buildSignedRequest.
    CK_RV signRv = CKR_OK;
    std::string pem;
    // buildSignedRequest hands the to-be-signed bytes to this callback, so the signature is made
    // by the private key on the token.
    const bool built = buildSignedRequest(
        subject.get(), keyUsage, modulus, exponent,
        [&](const std::vector<uint8_t>& tbs, std::vector<uint8_t>& signature) {
            return signOnToken(f, session.get(), privHandle, tbs, signature, signRv);
        },
        pem, why);
    if (!built) {
        discard();
        c.out.error(signRv != CKR_OK
                        ? QStringLiteral("The token did not sign the request: %1.").arg(rvString(signRv))
                        : QStringLiteral("The request was not made: %1.").arg(why));
        return kExitFailed;
    }
    // Even a failed write removes the new pair, and this failure gets its own exit code,
    // kExitExportFailed.
    if (!writeFileAtomically(outPath, std::vector<uint8_t>(pem.begin(), pem.end()), &why)) {
        discard();
        c.out.error(QStringLiteral("%1 cannot be written: %2").arg(outPath, why));
        return kExitExportFailed;
    }
    // Logout happens only on success; the key pair stays on the token. The handles reported below
    // are the ones the generation returned.
    f->C_Logout(session.get());

    const QString idString = idText(*id);
    c.out.set("file", outPath);
    c.out.set("container", QString::fromStdString(container));
    c.out.set("id", idString);
    c.out.set("public_key", static_cast<qint64>(pubHandle));
    c.out.set("private_key", static_cast<qint64>(privHandle));
    c.out.set("subject", c.options.subject);
    c.out.info(QStringLiteral("Key pair generated in container %1 (id %2); request written to %3.")
                   .arg(QString::fromStdString(container), idString, outPath));
    return kExitOk;
}

} // namespace cv5::cli
