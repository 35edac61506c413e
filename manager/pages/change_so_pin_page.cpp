/*
 * A page that changes the token's SO PIN. runOperation first checks that the new PIN matches its
 * confirmation. It then opens a session on the token slot, calls logoutAll, logs in as SO with the
 * old PIN and sets the new one. A rejected old PIN usually keeps the page open for another try. A
 * failed session or PIN change and a success all end by leaving for page 10.
 */
#include "manager/pages/change_so_pin_page.h"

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
    {1601, u"Configuration - Change SO PIN"},
    {{1602, u"Old SO Pin:"}, {1603, u"New SO PIN:  "}, {1604, u"Confirmed New SO PIN:  "}},
    {1045, 1047, 1049},
    {1620, u"OK"},
    {1621, u"Cancel"},
    90,
    200,
};
} // namespace

CChangeSoPinPage::CChangeSoPinPage(CManagerMainDlg* mainDlg, QWidget* parent)
    : CPinPage(mainDlg, parent, kTexts, PinKind::So) {}

void CChangeSoPinPage::runOperation(const QString& oldPin, const QString& newPin, const QString& confirm) {
    CPinEdit* oldField = field(0);
    g_currentSlot = g_tokenSlot.load();
    // A mismatch is reported before any token call, and only the new-PIN field is emptied.
    if (newPin != confirm) {
        showError(kSoPinMismatch);
        emptyAndFocus(field(1));
        return;
    }

    WaitCursor wait;
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    // Without a function list, the method returns with no message.
    if (!functions)
        return;
    const CK_SLOT_ID slot = g_currentSlot;
    auto [rv, session] = SessionGuard::open(functions, slot);
    if (rv != CKR_OK) {
        fail(functions, session);
        return;
    }

    logoutAll(functions, session.get());
    PinBuffer oldBytes = NarrowPin(oldPin);
    rv = P11Login(functions, session.get(), CKU_SO, oldBytes.data(), oldBytes.length());
    if (rv != CKR_OK) {
        // The tries record comes first here: when it cannot be read the page stays as it is.
        PinVerdict verdict = decideAfterFailedPinCheck(rv, slot, PinKind::So, true);
        if (!showPinVerdict(verdict, kSoPinBlocked, kSoPinLastTry, kSoPinInvalid))
            return;
        // The page stays open for another try: the old-PIN field is emptied, the session is logged
        // out and the buttons are enabled again.
        emptyAndFocus(oldField);
        functions->C_Logout(session.get());
        enableButtons();
        return;
    }

    PinBuffer newBytes = NarrowPin(newPin);
    rv = P11SetPin(functions, session.get(), oldBytes.data(), oldBytes.length(), newBytes.data(),
                   newBytes.length());
    if (rv != CKR_OK) {
        showSoStepFailure(rv);
        fail(functions, session);
        return;
    }
    emptyAndFocus(oldField);
    functions->C_Logout(session.get());
    session.reset();
    // The session has just been logged out and closed, so the user-login flag is cleared as well.
    g_userLoggedIn = false;
    showInfo(kSoPinChanged);
    leaveTo(10);
}

// The logout is only attempted when a session was opened. In every case the error is shown and the
// page is left.
void CChangeSoPinPage::fail(CK_FUNCTION_LIST* functions, SessionGuard& session) {
    if (session)
        functions->C_Logout(session.get());
    session.reset();
    showError(kChangeSoPinFailed);
    leaveTo(10);
}

} // namespace cv5::manager
