/*
 * Runs the unblock sequence for page 4. After checking the new PIN locally, it drops every session
 * of the slot, opens a fresh one, logs in as SO and sets the new user PIN through P11InitPin. Each
 * failure shows a message and then either keeps the page with the relevant field emptied or, when
 * no session opens, leaves through fail.
 */
#include "manager/pages/unblock_user_pin_page.h"

#include "manager/shell/message_dlg.h"
#include "manager/token/pin_ops.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/session_guard.h"
#include "platform/secure_bytes.h"
#include "ui/pin_edit.h"
#include "ui/wait_cursor.h"

namespace cv5::manager {

using platform::PinBuffer;
using ui::CPinEdit;
using ui::WaitCursor;

namespace {
const PinPageTexts kTexts{
    {1701, u"Configuration - Unblock User PIN"},
    {{1702, u"Current SO PIN"}, {1704, u"New User PIN"}, {1705, u"Confirm New User PIN"}},
    {1045, 1033, 1036},
    {1720, u"OK"},
    {1721, u"Cancel"},
    90,
    200,
};
} // namespace

CUnblockUserPinPage::CUnblockUserPinPage(CManagerMainDlg* mainDlg, QWidget* parent)
    : CPinPage(mainDlg, parent, kTexts, PinKind::So) {}

void CUnblockUserPinPage::runOperation(const QString& soPin, const QString& newPin, const QString& confirm) {
    CPinEdit* soField = field(0);
    CPinEdit* newField = field(1);
    // updateOk only ensured equal lengths; here the contents must match as well.
    if (newPin != confirm) {
        showError(kUserPinMismatch);
        emptyAndFocus(newField);
        return;
    }
    // The login page and Change User PIN refuse such a PIN later: it would lock the user out.
    if (!isPlainAscii(newPin)) {
        showError(kInvalidKeyboardInput);
        emptyAndFocus(newField);
        return;
    }

    WaitCursor wait;
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    if (!functions)
        return;
    const CK_SLOT_ID slot = g_currentSlot;
    // Done before the SO login, which also drops the user's login session.
    closeAllSessions(functions, slot);
    auto [rv, session] = SessionGuard::open(functions, slot);
    if (rv != CKR_OK) {
        showError(kUnblockSessionFailed);
        fail(functions, session);
        return;
    }

    // Starts from a logged-out state, since the login state is shared by all of the application's
    // sessions on the token; the result is ignored.
    functions->C_Logout(session.get());
    PinBuffer soBytes = NarrowPin(soPin);
    rv = P11Login(functions, session.get(), CKU_SO, soBytes.data(), soBytes.length());
    if (rv != CKR_OK) {
        PinVerdict verdict = decideAfterFailedPinCheck(rv, slot, PinKind::So);
        // A Nothing verdict returns without a message, leaving the session to the guard and the
        // fields as typed.
        if (!showPinVerdict(verdict, kSoPinBlocked, kSoPinLastTry, kSoPinInvalid))
            return;
        functions->C_Logout(session.get());
        session.reset();
        emptyAndFocus(soField);
        return;
    }

    PinBuffer newBytes = NarrowPin(newPin);
    rv = P11InitPin(functions, session.get(), newBytes.data(), newBytes.length());
    if (rv != CKR_OK) {
        // The SO login has succeeded at this point, so incorrect or locked codes refer to the SO
        // authorisation.
        if (!showSoStepFailure(rv))
            showError(kUnblockUserPinFailed); // never leave a failed unblock unreported
        functions->C_Logout(session.get());
        session.reset();
        emptyAndFocus(newField);
        return;
    }
    functions->C_Logout(session.get());
    session.reset();
    showInfo(kUserPinUnblocked);
    // Any earlier user login no longer holds once the PIN has been replaced.
    g_userLoggedIn = false;
    leaveTo(10);
}

// Reached here only when no session opened: the user sees kUnblockSessionFailed from the caller,
// then kUnblockUserPinFailed, before the page leaves for page 10.
void CUnblockUserPinPage::fail(CK_FUNCTION_LIST* functions, SessionGuard& session) {
    if (session)
        functions->C_Logout(session.get());
    session.reset();
    showError(kUnblockUserPinFailed);
    leaveTo(10);
}

} // namespace cv5::manager
