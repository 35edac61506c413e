/*
 * Holds the steps every token command shares: binding the module and reading its slots through
 * ModuleScope, choosing a slot with a token, checking PIN text, logging in, and finding objects.
 * The steps keep the manager's globals g_loginSession, g_currentSlot, g_tokenSlot and
 * g_userLoggedIn in step with what the command does. The expected order is bind, selectTokenSlot,
 * then openLoginSession or openPublicSession. PIN failures are turned into a message and an exit
 * code by showPinVerdict and pinFailureExit.
 */
#include "cli/token_access.h"

#include "cli/exit_codes.h"
#include "manager/token/messages.h"
#include "manager/token/object_catalogue.h"
#include "manager/token/pin_ops.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/rv_text.h"

namespace cv5::cli {

using namespace cv5::manager;

// The login session global and the slot list are cleared even when binding failed. Unbinding
// happens only while bound_ is set.
ModuleScope::~ModuleScope() {
    g_loginSession = CK_INVALID_HANDLE;
    CSlotManager::instance().clear();
    if (bound_)
        CTokenModule::instance().unbind();
}

CK_FUNCTION_LIST* ModuleScope::functions() const {
    return CTokenModule::instance().functionList();
}

// bound_ is set before bind so the destructor also unbinds when enumeration fails. When bind
// itself fails, the module is unbound here and bound_ is cleared, so the destructor does not
// unbind a second time.
int ModuleScope::bind(Output& out) {
    CTokenModule& module = CTokenModule::instance();
    bound_ = true;
    if (!module.bind()) {
        const std::string why = module.lastError();
        out.error(kModuleBindFailed);
        out.error(QString::fromStdString(why));
        out.set("module_error", QString::fromStdString(why));
        module.unbind();
        bound_ = false;
        return kExitNoModule;
    }
    if (!CSlotManager::instance().enumerate()) {
        out.error(kEnumerationFailed);
        return kExitNoToken;
    }
    return kExitOk;
}

// C_GetTokenInfo serves as the presence test for a token. The manager's slot globals are set only
// after every check has passed.
int selectTokenSlot(const Options& options, Output& out, CK_SLOT_ID& slot) {
    CSlotManager& slotManager = CSlotManager::instance();
    if (slotManager.slotIds().empty()) {
        out.error(kTokenNotFound);
        out.error(QStringLiteral("The module has no slot."));
        return kExitNoToken;
    }
    slot = options.slot ? static_cast<CK_SLOT_ID>(*options.slot) : g_tokenSlot.load();
    if (!slotManager.find(slot)) {
        out.error(kTokenNotFound);
        out.error(QStringLiteral("There is no slot %1.").arg(slot));
        return kExitNoToken;
    }
    out.set("slot", static_cast<qint64>(slot));
    CK_TOKEN_INFO info{};
    if (CTokenModule::instance().functionList()->C_GetTokenInfo(slot, &info) != CKR_OK) {
        out.error(kTokenNotFound);
        out.error(QStringLiteral("There is no token in slot %1.").arg(slot));
        return kExitNoToken;
    }
    g_currentSlot = slot;
    g_tokenSlot = slot;
    return kExitOk;
}

std::optional<QString> requireSecret(SecretReader& secrets, Secret s, Output& out) {
    std::optional<QString> value = secrets.read(s);
    if (!value)
        out.error(
            QStringLiteral("%1 is not set and standard input has no line for it.").arg(secretVariable(s)));
    return value;
}

// An empty text counts as plain. Tab, newline and anything above '~' make it fail.
bool isPlainAscii(const QString& text) {
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    return true;
}

// The length is counted in QChar units, and it is checked before the characters are; a 7-character
// PIN gets the length message even if its characters are not plain.
int checkPinText(const QString& pin, const char* what, bool plainAscii, Output& out) {
    if (pin.size() < kMinPinLength || pin.size() > kMaxPinLength) {
        out.error(QStringLiteral("The %1 must have %2 to %3 characters.")
                      .arg(QLatin1String(what))
                      .arg(kMinPinLength)
                      .arg(kMaxPinLength));
        return kExitUsage;
    }
    if (plainAscii && !isPlainAscii(pin)) {
        out.error(kInvalidKeyboardInput);
        return kExitUsage;
    }
    return kExitOk;
}

// The verdict decides first. Only Nothing falls back on the raw code: locked, incorrect, then the
// token-gone codes, then kExitFailed.
int pinFailureExit(PinVerdict verdict, CK_RV rv) {
    switch (verdict) {
    case PinVerdict::Blocked:
        return kExitPinLocked;
    case PinVerdict::LastChance:
    case PinVerdict::Invalid:
        return kExitWrongPin;
    case PinVerdict::Nothing:
        break;
    }
    if (rv == CKR_PIN_LOCKED)
        return kExitPinLocked;
    if (rv == CKR_PIN_INCORRECT)
        return kExitWrongPin;
    return sessionFailureExit(rv) == kExitNoToken ? kExitNoToken : kExitFailed;
}

void showPinVerdict(Output& out, PinVerdict verdict, CK_RV rv, const MessageText& blocked,
                    const MessageText& lastTry, const MessageText& invalid, bool userLastChanceWarning) {
    switch (verdict) {
    case PinVerdict::Blocked:
        out.error(blocked);
        break;
    case PinVerdict::LastChance:
        out.error(userLastChanceWarning ? kLastChanceWarning : lastTry);
        break;
    case PinVerdict::Invalid:
        out.error(invalid);
        break;
    case PinVerdict::Nothing:
        out.error(QStringLiteral("The token refused the PIN (%1); the tries left cannot be read.")
                      .arg(QString::fromStdString(pkcs11::rvText(rv))));
        break;
    }
    out.set("module_result", QString::fromStdString(pkcs11::rvText(rv)));
}

int sessionFailureExit(CK_RV rv) {
    switch (rv) {
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_SLOT_ID_INVALID:
    case CKR_TOKEN_NOT_RECOGNIZED:
        return kExitNoToken;
    default:
        return kExitFailed;
    }
}

namespace {
// The global handle is reset as well, since any session it named has just been closed.
void closeAllSessions(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) {
    functions->C_CloseAllSessions(slot);
    g_loginSession = CK_INVALID_HANDLE;
}
} // namespace

// The PIN text is checked before any token call, so a PIN of wrong length or characters never
// reaches the token.
int openLoginSession(CK_SLOT_ID slot, const QString& userPin, Output& out, SessionGuard& session) {
    if (int rc = checkPinText(userPin, "user PIN", true, out); rc != kExitOk)
        return rc;
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    PinBuffer bytes = NarrowPin(userPin);
    closeAllSessions(functions, slot);
    auto [rv, opened] = SessionGuard::open(functions, slot);
    if (rv != CKR_OK) {
        out.error(kTokenRemoved);
        return kExitNoToken;
    }
    g_loginSession = opened.get();
    // The logout's result is not looked at. After it, CKR_USER_ALREADY_LOGGED_IN from the login is
    // accepted as success.
    functions->C_Logout(opened.get());
    rv = P11Login(functions, opened.get(), CKU_USER, bytes.data(), bytes.length());
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        g_userLoggedIn = true;
        session = std::move(opened);
        return kExitOk;
    }
    // On a failed login the global no longer names the session, and the caller's guard is left
    // untouched.
    g_loginSession = CK_INVALID_HANDLE;
    const PinVerdict verdict = decideAfterFailedPinCheck(rv, slot, PinKind::User);
    showPinVerdict(out, verdict, rv, kUserPinBlocked, kUserPinLastTry, kUserPinInvalid, true);
    return pinFailureExit(verdict, rv);
}

// Unlike openLoginSession, which always reports kExitNoToken, an open failure here is mapped
// through sessionFailureExit.
int openPublicSession(CK_SLOT_ID slot, Output& out, SessionGuard& session) {
    auto [rv, opened] = SessionGuard::open(CTokenModule::instance().functionList(), slot);
    if (rv != CKR_OK) {
        out.error(kTokenRemoved);
        return sessionFailureExit(rv);
    }
    g_loginSession = opened.get();
    session = std::move(opened);
    return kExitOk;
}

// Printable here means 0x21..0x7E, so a space forces hex. For example, {'A','B'} gives "AB",
// {0x00,0x1F} gives "0x001f", and an empty id gives an empty string.
QString idText(const std::vector<uint8_t>& id) {
    bool printable = !id.empty();
    for (uint8_t b : id)
        printable = printable && b >= 0x21 && b <= 0x7E;
    if (printable)
        return QString::fromLatin1(reinterpret_cast<const char*>(id.data()),
                                   static_cast<qsizetype>(id.size()));
    if (id.empty())
        return {};
    return QStringLiteral("0x") + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(id.data()),
                                                                 static_cast<qsizetype>(id.size()))
                                                          .toHex());
}

// The name ends at the first zero byte, so {'a','b',0,'x'} gives "ab".
QString containerText(const std::vector<uint8_t>& containerName) {
    std::size_t n = 0;
    while (n < containerName.size() && containerName[n] != 0)
        ++n;
    return QString::fromLatin1(reinterpret_cast<const char*>(containerName.data()),
                               static_cast<qsizetype>(n));
}

// Text that parses as an unsigned number is taken as a handle, even if a container's id reads the
// same. Any other text matches idText case-insensitively, so "0X001F" finds id {0x00,0x1F}.
// Objects with an empty id never match by text.
std::vector<const CTokenObject*> findObjects(const CSlotRecord& record, const QString& id) {
    std::vector<const CTokenObject*> found;
    bool isNumber = false;
    const qulonglong handle = id.toULongLong(&isNumber);
    for (const CTokenObject& o : record.objects) {
        if (isNumber ? o.handle == handle
                     : (!o.id.empty() && idText(o.id).compare(id, Qt::CaseInsensitive) == 0))
            found.push_back(&o);
    }
    return found;
}

const char* className(CK_OBJECT_CLASS cls) {
    switch (cls) {
    case CKO_DATA:
        return "data";
    case CKO_CERTIFICATE:
        return "certificate";
    case CKO_PUBLIC_KEY:
        return "public-key";
    case CKO_PRIVATE_KEY:
        return "private-key";
    default:
        return "other";
    }
}

} // namespace cv5::cli
