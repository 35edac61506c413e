/*
 * Logs the user in with the user PIN, either as a page of the main window or as a modal dialog
 * from ensureLoggedIn. onLogin closes the slot's sessions and opens a read-write session, stored
 * in g_loginSession for the certificate pages. It then logs in as user. Success sets
 * g_userLoggedIn and then either accepts the modal dialog or moves to page 5. A failed login is
 * judged by decideAfterFailedPinCheck, and the tries label is refreshed after each failure.
 */
#include "manager/pages/login_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "manager/pages/pin_page.h"
#include "manager/shell/message_dlg.h"
#include "manager/token/messages.h"
#include "manager/token/pin_decision.h"
#include "manager/token/pin_ops.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "platform/secure_bytes.h"
#include "ui/pin_edit.h"
#include "ui/wait_cursor.h"

namespace cv5::manager {

using platform::PinBuffer;
using ui::WaitCursor;

CLoginDlg::CLoginDlg(CManagerMainDlg* mainDlg, QWidget* parent) : CConfigPage(mainDlg, parent) {
    addTitle(1016, pageText(2400, u"Login Token"), QRect(10, 10, 400, 20));
    addLabel(1050, pageText(2401, u"User PIN:"), QRect(10, 40, 60, 20));
    pin_ = addField(1051, QRect(70, 40, 260, 20), kMaxPinLength, true);
    login_ = addButton(1065, pageText(2421, u"Login"), QRect(70, 70, 100, 25));
    cancel_ = addButton(1023, pageText(2422, u"Cancel"), QRect(180, 70, 100, 25));
    tries_ = addLabel(kTriesLabelId, QString(), QRect(70, 100, 260, 20));
    showTriesLeft(tries_, PinKind::User);

    colourOnFocus(pin_);
    connect(pin_, &CPinEdit::textChanged, this, &CLoginDlg::updateLogin);
    connect(login_, &QPushButton::clicked, this, &CLoginDlg::onLogin);
    connect(cancel_, &QPushButton::clicked, this, &CLoginDlg::onCancel);
    // Only Enter is added to the standard keys here.
    for (QWidget* w :
         {static_cast<QWidget*>(pin_), static_cast<QWidget*>(login_), static_cast<QWidget*>(cancel_)})
        w->installEventFilter(this);
    setFirstField(pin_);
    updateLogin();
}

void CLoginDlg::updateLogin() {
    // The Login button is enabled only from kMinPinLength characters on.
    loginEnabled_ = pin_->text().size() >= kMinPinLength;
    login_->setEnabled(loginEnabled_);
}

void CLoginDlg::onCancel() {
    // A modal window ends its exec with reject, while an embedded page goes back to page 10.
    if (isWindow() && isModal()) {
        reject();
        return;
    }
    leaveTo(10);
}

void CLoginDlg::onLogin() {
    const QString pin = pin_->text();
    // This repeats the button's length rule for calls that do not come from the enabled button.
    if (pin.size() < kMinPinLength)
        return;
    if (!isPlainAscii(pin)) {
        showError(kInvalidKeyboardInput);
        return;
    }

    WaitCursor wait;
    PinBuffer bytes = NarrowPin(pin);
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    if (!functions)
        return;
    const CK_SLOT_ID slot = g_currentSlot;
    closeAllSessions(functions, slot);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv =
        functions->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        showError(kTokenRemoved);
        return;
    }
    // The certificate pages use, log out and close this session.
    g_loginSession = session;

    functions->C_Logout(session);
    rv = P11Login(functions, session, CKU_USER, bytes.data(), bytes.length());
    // A session already logged in as user also counts as success.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        g_userLoggedIn = true;
        if (isWindow() && isModal())
            accept();
        else
            leaveTo(5);
        return;
    }

    PinVerdict verdict = decideAfterFailedPinCheck(rv, slot, PinKind::User);
    if (verdict == PinVerdict::LastChance)
        markLastChance(PinKind::User);
    // When showPinVerdict returns true, the field is focused and emptied for another try.
    if (showPinVerdict(verdict, kUserPinBlocked, kUserPinLastTry, kUserPinInvalid)) {
        pin_->setFocus(Qt::OtherFocusReason);
        pin_->clear();
    }
    showTriesLeft(tries_, PinKind::User);
}

QWidget* createLoginPage(CManagerMainDlg* mainDlg, QWidget* parent) {
    return new CLoginDlg(mainDlg, parent);
}

// Returns at once when already logged in. Otherwise it runs a modal login without a main window.
// The result is the g_userLoggedIn flag after exec, so Cancel gives false.
bool ensureLoggedIn(QWidget* parent) {
    if (g_userLoggedIn)
        return true;
    CLoginDlg dlg(nullptr, parent);
    // As a window the dialog takes the modal branches in onCancel and onLogin, and Escape keeps
    // QDialog's handling.
    dlg.setWindowFlags(Qt::Dialog);
    dlg.setModal(true);
    dlg.exec();
    return g_userLoggedIn;
}

} // namespace cv5::manager
