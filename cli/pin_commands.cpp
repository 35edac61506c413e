// The token configuration commands: the same module calls in the same order as the manager's pages,
// and the same texts.
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/token_access.h"
#include "manager/token/messages.h"
#include "manager/token/pin_ops.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/rv_text.h"
#include "pkcs11/vendor.h"
#include "platform/codepage.h"

namespace cv5::cli {

using namespace cv5::manager;

namespace {

// The texts of the Change Token Name page.
constexpr MessageText kNameChanged{1822, u"Changed token name success!"};
constexpr MessageText kNameChangeFailed{1823, u"Change token failed"};
// The token name limit: rename counts characters against it, init compares the AnsiToUtf8 result
// of the label bytes.
constexpr int kMaxNameLength = 32;

// Besides closing the slot's sessions, resets the global g_loginSession so no later code uses a
// closed handle.
void closeAllSessions(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) {
    functions->C_CloseAllSessions(slot);
    g_loginSession = CK_INVALID_HANDLE;
}

// A bound module and a slot with a token, or the exit code why not.
struct Prepared {
    int rc = kExitOk;
    CK_SLOT_ID slot = 0;
    CK_FUNCTION_LIST* functions = nullptr;
};

// Binds the module, then picks the token slot; on the first failure rc holds its exit code and
// functions stays null, so callers must check rc before using functions or slot.
Prepared prepare(const Command& c, ModuleScope& module) {
    Prepared p;
    if ((p.rc = module.bind(c.out)) != kExitOk)
        return p;
    if ((p.rc = selectTokenSlot(c.options, c.out, p.slot)) != kExitOk)
        return p;
    p.functions = module.functions();
    return p;
}

} // namespace

int runLoginCheck(const Command& c) {
    // The PIN is read before the module is bound, so a missing PIN exits with usage without any
    // module call; openLoginSession itself reports a refused PIN and picks the exit code.
    const std::optional<QString> pin = requireSecret(c.secrets, Secret::UserPin, c.out);
    if (!pin)
        return kExitUsage;
    ModuleScope module;
    Prepared p = prepare(c, module);
    if (p.rc != kExitOk)
        return p.rc;
    SessionGuard session;
    if (int rc = openLoginSession(p.slot, *pin, c.out, session); rc != kExitOk)
        return rc;
    p.functions->C_Logout(session.get());
    session.reset();
    c.out.info(QStringLiteral("The user PIN is correct."));
    return kExitOk;
}

// Change User PIN page, or with --so the Change SO PIN page.
int runChangePin(const Command& c) {
    const bool so = c.options.so;
    const std::optional<QString> current =
        requireSecret(c.secrets, so ? Secret::SoPin : Secret::UserPin, c.out);
    if (!current)
        return kExitUsage;
    const std::optional<QString> newPin = requireSecret(c.secrets, Secret::NewPin, c.out);
    if (!newPin)
        return kExitUsage;
    // Only the user PIN page checks the characters (new PIN first, then the current one).
    if (int rc = checkPinText(*newPin, "new PIN", !so, c.out); rc != kExitOk)
        return rc;
    if (int rc = checkPinText(*current, so ? "SO PIN" : "user PIN", !so, c.out); rc != kExitOk)
        return rc;

    ModuleScope module;
    Prepared p = prepare(c, module);
    if (p.rc != kExitOk)
        return p.rc;
    CK_FUNCTION_LIST* functions = p.functions;
    const MessageText& failed = so ? kChangeSoPinFailed : kChangeUserPinFailed;

    // Only the user path closes every session on the slot first; the SO path opens its session
    // alongside any others.
    if (!so)
        closeAllSessions(functions, p.slot);
    auto [rv, session] = SessionGuard::open(functions, p.slot);
    if (rv != CKR_OK) {
        // The user path shows the session message before the common failure text; the SO path
        // shows only the failure text.
        if (!so)
            c.out.error(kEstablishSessionFailed);
        c.out.error(failed);
        return sessionFailureExit(rv);
    }
    // A logout first, result ignored, so the login below starts from a logged-out session;
    // g_userLoggedIn is cleared to match.
    functions->C_Logout(session.get());
    g_userLoggedIn = false;
    // The current PIN is narrowed once and its bytes serve both the login and the old PIN of
    // P11SetPin.
    PinBuffer oldBytes = NarrowPin(*current);
    rv = P11Login(functions, session.get(), so ? CKU_SO : CKU_USER, oldBytes.data(), oldBytes.length());
    if (rv != CKR_OK) {
        PinVerdict verdict;
        if (so) {
            // The SO page reads the tries record before it looks at the result.
            verdict = decideAfterFailedPinCheck(rv, p.slot, PinKind::So, true);
            showPinVerdict(c.out, verdict, rv, kSoPinBlocked, kSoPinLastTry, kSoPinInvalid, false);
            functions->C_Logout(session.get());
        } else {
            // A locked user PIN is taken as Blocked without asking decideAfterFailedPinCheck;
            // every other failure goes through it.
            verdict = rv == CKR_PIN_LOCKED ? PinVerdict::Blocked
                                           : decideAfterFailedPinCheck(rv, p.slot, PinKind::User);
            showPinVerdict(c.out, verdict, rv, kUserPinBlocked, kUserPinLastTry, kUserPinInvalid, true);
        }
        return pinFailureExit(verdict, rv);
    }

    PinBuffer newBytes = NarrowPin(*newPin);
    rv = P11SetPin(functions, session.get(), oldBytes.data(), oldBytes.length(), newBytes.data(),
                   newBytes.length());
    // Only the SO path gives an incorrect or locked PIN its own message before the general one;
    // the exit is 6 for a locked PIN and 1 otherwise, even for an incorrect PIN.
    if (rv != CKR_OK) {
        if (so) {
            if (rv == CKR_PIN_INCORRECT)
                c.out.error(kSoPinInvalid);
            else if (rv == CKR_PIN_LOCKED)
                c.out.error(kSoPinBlocked);
            functions->C_Logout(session.get());
        }
        c.out.error(failed);
        // The module's return value as text, so a script reading the JSON sees why the module
        // refused.
        c.out.set("module_result", QString::fromStdString(pkcs11::rvText(rv)));
        return rv == CKR_PIN_LOCKED ? kExitPinLocked : kExitFailed;
    }
    // Only the SO path logs out explicitly before the session guard is reset.
    if (so)
        functions->C_Logout(session.get());
    session.reset();
    g_userLoggedIn = false;
    c.out.info(so ? kSoPinChanged : kUserPinSaved);
    return kExitOk;
}

// Unblock User PIN page.
int runUnblock(const Command& c) {
    const std::optional<QString> soPin = requireSecret(c.secrets, Secret::SoPin, c.out);
    // The SO PIN is read before the new PIN, matching the standard input order given in usageText.
    if (!soPin)
        return kExitUsage;
    const std::optional<QString> newPin = requireSecret(c.secrets, Secret::NewPin, c.out);
    if (!newPin)
        return kExitUsage;
    if (int rc = checkPinText(*soPin, "SO PIN", false, c.out); rc != kExitOk)
        return rc;
    if (int rc = checkPinText(*newPin, "new PIN", false, c.out); rc != kExitOk)
        return rc;

    ModuleScope module;
    Prepared p = prepare(c, module);
    if (p.rc != kExitOk)
        return p.rc;
    CK_FUNCTION_LIST* functions = p.functions;
    // All sessions are closed first, as on the Change User PIN path.
    closeAllSessions(functions, p.slot);
    auto [rv, session] = SessionGuard::open(functions, p.slot);
    if (rv != CKR_OK) {
        c.out.error(kUnblockSessionFailed);
        c.out.error(kUnblockUserPinFailed);
        return sessionFailureExit(rv);
    }
    functions->C_Logout(session.get());
    PinBuffer soBytes = NarrowPin(*soPin);
    // The new user PIN is set with P11InitPin only after a successful SO login on this session.
    rv = P11Login(functions, session.get(), CKU_SO, soBytes.data(), soBytes.length());
    if (rv != CKR_OK) {
        const PinVerdict verdict = decideAfterFailedPinCheck(rv, p.slot, PinKind::So);
        showPinVerdict(c.out, verdict, rv, kSoPinBlocked, kSoPinLastTry, kSoPinInvalid, false);
        functions->C_Logout(session.get());
        return pinFailureExit(verdict, rv);
    }
    PinBuffer newBytes = NarrowPin(*newPin);
    rv = P11InitPin(functions, session.get(), newBytes.data(), newBytes.length());
    // The logout runs whether or not P11InitPin succeeded; any failure then exits 1, even an
    // incorrect or locked PIN, which changes only the message.
    functions->C_Logout(session.get());
    if (rv != CKR_OK) {
        if (rv == CKR_PIN_INCORRECT)
            c.out.error(kSoPinInvalid);
        else if (rv == CKR_PIN_LOCKED)
            c.out.error(kSoPinBlocked);
        else
            c.out.error(kUnblockUserPinFailed);
        c.out.set("module_result", QString::fromStdString(pkcs11::rvText(rv)));
        return kExitFailed;
    }
    session.reset();
    g_userLoggedIn = false;
    c.out.info(kUserPinUnblocked);
    return kExitOk;
}

// Initialize Token page.
int runInit(const Command& c) {
    const std::optional<QString> soPin = requireSecret(c.secrets, Secret::SoPin, c.out);
    if (!soPin)
        return kExitUsage;
    const std::optional<QString> newPin = requireSecret(c.secrets, Secret::NewPin, c.out);
    if (!newPin)
        return kExitUsage;
    if (int rc = checkPinText(*soPin, "SO PIN", false, c.out); rc != kExitOk)
        return rc;
    if (int rc = checkPinText(*newPin, "new PIN", false, c.out); rc != kExitOk)
        return rc;
    // As on the page: the label goes through the ANSI code page, and a character it lacks is refused.
    const std::optional<std::string> label = platform::utf16ToAnsi(c.options.label.toStdU16String());
    if (!label) {
        c.out.error(kInvalidKeyboardInput);
        return kExitUsage;
    }
    // The page refuses a name once its label bytes would not fit the token's 32.
    if (AnsiToUtf8(label->data(), static_cast<int>(label->size()), nullptr) > kMaxNameLength) {
        c.out.error(QStringLiteral("The token name must fit in %1 bytes.").arg(kMaxNameLength));
        return kExitUsage;
    }

    ModuleScope module;
    Prepared p = prepare(c, module);
    if (p.rc != kExitOk)
        return p.rc;
    CK_FUNCTION_LIST* functions = p.functions;
    // Sessions are closed before P11InitToken, which works on the slot, not on a session.
    closeAllSessions(functions, p.slot);
    PinBuffer soBytes = NarrowPin(*soPin);
    CK_RV rv = P11InitToken(functions, p.slot, soBytes.data(), soBytes.length(), label->c_str());
    // A failed initialisation is judged as an SO PIN failure, with the init page's last-try text.
    if (rv != CKR_OK) {
        const PinVerdict verdict = decideAfterFailedPinCheck(rv, p.slot, PinKind::So);
        showPinVerdict(c.out, verdict, rv, kSoPinBlocked, kSoPinLastTryInit, kSoPinInvalid, false);
        return pinFailureExit(verdict, rv);
    }
    // After initialisation the SO logs in again with the same PIN bytes to set the first user PIN.
    auto [openRv, session] = SessionGuard::open(functions, p.slot);
    if (openRv != CKR_OK) {
        c.out.error(kTokenInitFailed);
        return sessionFailureExit(openRv);
    }
    functions->C_Logout(session.get());
    rv = P11Login(functions, session.get(), CKU_SO, soBytes.data(), soBytes.length());
    if (rv != CKR_OK) {
        if (rv == CKR_PIN_INCORRECT)
            c.out.error(kSoPinInvalid);
        else if (rv == CKR_PIN_LOCKED)
            c.out.error(kSoPinBlocked);
        else // the page shows nothing here
            c.out.error(QStringLiteral("The SO login after the initialisation failed (%1).")
                            .arg(QString::fromStdString(pkcs11::rvText(rv))));
        c.out.set("module_result", QString::fromStdString(pkcs11::rvText(rv)));
        // Here the exit code follows rv directly: 6 for a locked PIN, 5 for an incorrect one, 1
        // for anything else.
        return rv == CKR_PIN_LOCKED ? kExitPinLocked : rv == CKR_PIN_INCORRECT ? kExitWrongPin : kExitFailed;
    }
    PinBuffer newBytes = NarrowPin(*newPin);
    rv = P11InitPin(functions, session.get(), newBytes.data(), newBytes.length());
    // The logout runs whether P11InitPin succeeded or not, before the result is looked at.
    functions->C_Logout(session.get());
    if (rv != CKR_OK) {
        c.out.error(kTokenInitFailed);
        c.out.set("module_result", QString::fromStdString(pkcs11::rvText(rv)));
        return kExitFailed;
    }
    session.reset();
    g_userLoggedIn = false;
    c.out.info(kTokenInitialized);
    return kExitOk;
}

// Change Token Name page: aux entry 1, no PIN, no session.
int runRename(const Command& c) {
    // The parser allows rename exactly one operand, so value(0) is always the given name.
    const QString name = c.options.operands.value(0);
    // The ASCII test runs before the length test, so a name that is both non-ASCII and too long
    // gets the keyboard-input message.
    if (!isPlainAscii(name)) {
        c.out.error(kInvalidKeyboardInput);
        return kExitUsage;
    }
    // Counted in characters: an empty name or one of 33 is refused, one of 32 passes.
    if (name.isEmpty() || name.size() > kMaxNameLength) {
        c.out.error(QStringLiteral("The token name must have 1 to %1 characters.").arg(kMaxNameLength));
        return kExitUsage;
    }
    ModuleScope module;
    Prepared p = prepare(c, module);
    if (p.rc != kExitOk)
        return p.rc;
    PinBuffer bytes = NarrowPin(name);
    CV5_AUX_FUNCTION_LIST* aux = g_auxTable;
    CK_RV rv = CKR_FUNCTION_FAILED;
    // Without the aux table or its setTokenLabel entry, rv stays CKR_FUNCTION_FAILED and the
    // name-change failure is reported.
    if (aux && aux->setTokenLabel)
        rv = aux->setTokenLabel(static_cast<uint32_t>(p.slot), 1, nullptr, 0, bytes.data());
    if (rv != CKR_OK) {
        c.out.error(kNameChangeFailed);
        c.out.set("module_result", QString::fromStdString(pkcs11::rvText(rv)));
        // Only a result that sessionFailureExit maps to kExitNoToken keeps exit 4; every other
        // failure becomes exit 1.
        return sessionFailureExit(rv) == kExitNoToken ? kExitNoToken : kExitFailed;
    }
    c.out.info(kNameChanged);
    return kExitOk;
}

} // namespace cv5::cli
