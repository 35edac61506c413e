/*
 * Changes the user PIN using the current one. runOperation receives the three field texts, checks
 * that the new ones match and that all are plain ASCII, then closes every session on the current
 * slot. It opens a fresh session, logs in as user with the current PIN and calls P11SetPin. A
 * rejected current PIN is judged by decideAfterFailedPinCheck and reported while the page stays
 * open. A failure to open a session or set the PIN goes through fail, which closes the session and
 * returns to page 10.
 */
#include "manager/pages/change_user_pin_page.h"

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
    {1501, u"Configuration - Change User PIN"},
    {{1502, u"Current User PIN"}, {1503, u"New User PIN"}, {1504, u"Confirm New User PIN"}},
    {1043, 1033, 1036},
    {1720, u"OK"},
    {1721, u"Cancel"},
    70,
    180,
};
} // namespace

CChangeUserPinPage::CChangeUserPinPage(CManagerMainDlg* mainDlg, QWidget* parent)
    : CPinPage(mainDlg, parent, kTexts, PinKind::User) {}

void CChangeUserPinPage::runOperation(const QString& current, const QString& newPin, const QString& confirm) {
    CPinEdit* currentField = field(0);
    // Matching is checked before the ASCII test, and only the new-PIN field (field 1) is emptied;
    // the confirmation keeps its text.
    if (newPin != confirm) {
        showError(kUserPinMismatch);
        field(1)->clear();
        return;
    }
    if (!isPlainAscii(newPin) || !isPlainAscii(confirm) || !isPlainAscii(current)) {
        showError(kInvalidKeyboardInput);
        return;
    }

    WaitCursor wait;
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    if (!functions)
        return;
    const CK_SLOT_ID slot = g_currentSlot;
    closeAllSessions(functions, slot);
    auto [rv, session] = SessionGuard::open(functions, slot);
    if (rv != CKR_OK) {
        showError(kEstablishSessionFailed);
        fail(session);
        return;
    }

    // The result is ignored. This only makes sure the fresh session is not logged in before
    // P11Login.
    functions->C_Logout(session.get());
    PinBuffer currentBytes = NarrowPin(current);
    rv = P11Login(functions, session.get(), CKU_USER, currentBytes.data(), currentBytes.length());
    if (rv != CKR_OK) {
        // A locked PIN is reported directly, without asking decideAfterFailedPinCheck.
        if (rv == CKR_PIN_LOCKED) {
            showError(kUserPinBlocked);
            emptyAndFocus(currentField);
            return;
        }
        PinVerdict verdict = decideAfterFailedPinCheck(rv, slot, PinKind::User);
        if (verdict == PinVerdict::LastChance)
            markLastChance(PinKind::User);
        // When showPinVerdict returns true, the buttons are enabled again and the current-PIN
        // field is emptied for another try. Otherwise the page is left as it is.
        if (showPinVerdict(verdict, kUserPinBlocked, kUserPinLastTry, kUserPinInvalid)) {
            enableButtons();
            emptyAndFocus(currentField);
        }
        return;
    }

    PinBuffer newBytes = NarrowPin(newPin);
    rv = P11SetPin(functions, session.get(), currentBytes.data(), currentBytes.length(), newBytes.data(),
                   newBytes.length());
    if (rv != CKR_OK) {
        fail(session);
        return;
    }
    showInfo(kUserPinSaved);
    // The session is closed before leaving. g_userLoggedIn is cleared because the user must log in
    // again with the new PIN.
    session.reset();
    g_userLoggedIn = false;
    leaveTo(10);
}

// The session is closed before the error is shown, then the page goes back to page 10.
void CChangeUserPinPage::fail(SessionGuard& session) {
    session.reset();
    showError(kChangeUserPinFailed);
    enableButtons();
    // Back to the start page, so that the tree entry opens the page again.
    leaveTo(10);
}

} // namespace cv5::manager
