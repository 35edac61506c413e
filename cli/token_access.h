// What every token command of cv5 does first: bind the manager's module, choose the slot, check a PIN
// the way the pages check it, open the login session as the login dialog opens it, and find objects.
#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "cli/options.h"
#include "cli/output.h"
#include "cli/secrets.h"
#include "manager/token/pin_decision.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_object.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/session_guard.h"

namespace cv5::cli {

using pkcs11::SessionGuard;

inline constexpr MessageText kModuleBindFailed{5000, u"Initialize PKCS#11 library failed!"};
inline constexpr MessageText kEnumerationFailed{5001, u"Initialize Corvalin CV5 failed!"};
inline constexpr MessageText kTokenNotFound{9107, u"Token not found"};

// The PIN lengths the pages' fields allow.
inline constexpr int kMinPinLength = 8;
inline constexpr int kMaxPinLength = 12;

// Binds the module with the manager's own binding (so it follows the module the manager is set to)
// and reads the slots; unbinds when it goes.
class ModuleScope {
public:
    ModuleScope() = default;
    ~ModuleScope();
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;

    // kExitOk, or kExitNoModule / kExitNoToken with the manager's message and the reason.
    int bind(Output& out);
    CK_FUNCTION_LIST* functions() const;

private:
    bool bound_ = false;
};

// The slot to work on: --slot, else the manager's choice (the last slot with a token). A token must be
// in it. Sets the manager's current and token slot. kExitOk or kExitNoToken.
int selectTokenSlot(const Options& options, Output& out, CK_SLOT_ID& slot);

// The secret, or a usage error naming where it is read from.
std::optional<QString> requireSecret(SecretReader& secrets, Secret s, Output& out);

// 8 to 12 characters, as the PIN fields take; with plainAscii also only 0x20..0x7E (message 9106), as
// the pages that check characters do. kExitOk or kExitUsage.
int checkPinText(const QString& pin, const char* what, bool plainAscii, Output& out);
bool isPlainAscii(const QString& text);

// The exit code of a failed PIN check.
int pinFailureExit(manager::PinVerdict verdict, CK_RV rv);
// Shows the page's message for the verdict; for Nothing (the tries cannot be read), where the page says
// nothing, a line naming the module's result. A user PIN's last try shows the warning the manager's
// message dialog puts in its place.
void showPinVerdict(Output& out, manager::PinVerdict verdict, CK_RV rv, const MessageText& blocked,
                    const MessageText& lastTry, const MessageText& invalid, bool userLastChanceWarning);

// The login dialog's sequence: all sessions of the slot closed, a new session, logout, user login. The
// session becomes the manager's login session (objects are listed, created and destroyed in it).
// kExitOk with the guard holding the session.
int openLoginSession(CK_SLOT_ID slot, const QString& userPin, Output& out, SessionGuard& session);
// A session without login for public objects, made the login session likewise.
int openPublicSession(CK_SLOT_ID slot, Output& out, SessionGuard& session);

// The exit code for a failed C_OpenSession.
int sessionFailureExit(CK_RV rv);

// An id as a person reads it: the bytes as text when they are printable, else "0x" and hex.
QString idText(const std::vector<uint8_t>& id);
QString containerText(const std::vector<uint8_t>& containerName);

// The objects an ID names: a number is an object handle; other text is a container's id (as idText
// shows it), naming every object of that container.
std::vector<const manager::CTokenObject*> findObjects(const manager::CSlotRecord& record, const QString& id);

const char* className(CK_OBJECT_CLASS cls);

} // namespace cv5::cli
