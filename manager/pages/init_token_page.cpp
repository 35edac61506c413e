/*
 * Re-initialises the token. P11InitToken gets the SO PIN and the label. A new session is then
 * logged in as SO with the same PIN, and P11InitPin sets the user PIN. updateOk keeps okEnabled_
 * and the OK button in step with the fields, and onOk does nothing while okEnabled_ is false,
 * including when Enter reaches it through defaultAction. A rejected SO PIN at the init step is
 * reported while the page stays open, and so is a failed SO login. Session or P11InitPin failures
 * go through fail, back to page 10.
 */
#include "manager/pages/init_token_page.h"

#include <QLabel>
#include <QPushButton>
#include <QValidator>

#include <optional>
#include <string>

#include "manager/pages/pin_page.h"
#include "manager/shell/message_dlg.h"
#include "manager/token/messages.h"
#include "manager/token/pin_decision.h"
#include "manager/token/pin_ops.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/session_guard.h"
#include "platform/codepage.h"
#include "platform/secure_bytes.h"
#include "ui/pin_edit.h"
#include "ui/wait_cursor.h"

namespace cv5::manager {

using platform::PinBuffer;
using ui::WaitCursor;

namespace {
// The token stores 32 bytes of UTF-8: a name is refused as typed once its label bytes would not fit, so
// what the field shows is what the token gets. A character of the ANSI code page keeps its own UTF-8
// form on the way there; any other is refused at OK.
class LabelBytesValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Each edit is accepted only while the whole text fits in 32 UTF-8 bytes. For example, 16 "é"
    // (2 bytes each) make 32 and are accepted, but a 17th is refused.
    State validate(QString& input, int&) const override {
        return input.toUtf8().size() <= kLabelBytes ? Acceptable : Invalid;
    }

private:
    static constexpr int kLabelBytes = 32;
};
} // namespace

CInitTokenPage::CInitTokenPage(CManagerMainDlg* mainDlg, QWidget* parent) : CConfigPage(mainDlg, parent) {
    addTitle(1016, pageText(1401, u"Configuration - Initialize Token:"), QRect(10, 10, 300, 20));
    addLabel(1031, pageText(1403, u"Enter SO PIN:"), QRect(10, 40, 300, 20));
    soPin_ = addField(1032, QRect(10, 60, 300, 20), kMaxPinLength, true);
    addLabel(1034, pageText(1405, u"New User PIN : "), QRect(10, 85, 300, 20));
    newPin_ = addField(1033, QRect(10, 105, 300, 20), kMaxPinLength, true);
    addLabel(1035, pageText(1406, u"Confirm New User PIN : "), QRect(10, 130, 300, 20));
    confirm_ = addField(1036, QRect(10, 150, 300, 20), kMaxPinLength, true);
    addLabel(1037, pageText(1407, u"Set Token name (Max to 32 characters):"), QRect(10, 175, 400, 20));
    name_ = addField(1038, QRect(10, 195, 300, 20), kMaxNameLength, false);
    name_->setValidator(new LabelBytesValidator(name_));
    addLabel(1039, QString(), QRect(10, 255, 300, 20))->hide();
    cancel_ = addButton(1023, pageText(1421, u"Cancel"), QRect(200, 225, 100, 25));
    ok_ = addButton(1022, pageText(1422, u"OK"), QRect(90, 225, 100, 25));

    for (CPinEdit* f : {soPin_, newPin_, confirm_, name_}) {
        colourOnFocus(f);
        connect(f, &CPinEdit::textChanged, this, &CInitTokenPage::updateOk);
    }
    connect(ok_, &QPushButton::clicked, this, &CInitTokenPage::onOk);
    connect(cancel_, &QPushButton::clicked, this, &CInitTokenPage::onCancel);
    setKeyCycle({soPin_, newPin_, confirm_, name_, cancel_, ok_});
    setFirstField(soPin_);
    updateOk();
}

void CInitTokenPage::updateOk() {
    // For example, an 8-character SO PIN, 9-character new and confirm PINs and the name "A" enable
    // OK. Confirm PINs of 8 and 9 characters do not. Only the lengths are compared here; the
    // contents are compared at OK.
    okEnabled_ = soPin_->text().size() >= kMinPinLength && newPin_->text().size() >= kMinPinLength &&
                 confirm_->text().size() >= kMinPinLength && !name_->text().isEmpty() &&
                 newPin_->text().size() == confirm_->text().size();
    ok_->setEnabled(okEnabled_);
}

void CInitTokenPage::enableButtons() {
    ok_->setEnabled(true);
    cancel_->setEnabled(true);
}

void CInitTokenPage::emptyAndFocus(CPinEdit* field) {
    field->clear();
    field->setFocus(Qt::OtherFocusReason);
}

void CInitTokenPage::onOk() {
    const QString soPin = soPin_->text();
    const QString newPin = newPin_->text();
    const QString confirm = confirm_->text();
    const QString name = name_->text();
    if (!okEnabled_)
        return;
    // Only the new-PIN field is emptied; the confirmation keeps its text.
    if (newPin != confirm) {
        showError(kUserPinMismatch);
        emptyAndFocus(newPin_);
        return;
    }
    // The login page and Change User PIN refuse such a PIN later: it would lock the user out.
    if (!isPlainAscii(newPin)) {
        showError(kInvalidKeyboardInput);
        emptyAndFocus(newPin_);
        return;
    }
    // The label goes through the ANSI code page; a character it lacks would reach the token as another.
    std::optional<std::string> ansiName = platform::utf16ToAnsi(name.toStdU16String());
    // The name stays as typed, so the user can edit out the character.
    if (!ansiName) {
        showError(kInvalidKeyboardInput);
        name_->setFocus(Qt::OtherFocusReason);
        return;
    }

    g_currentSlot = g_tokenSlot.load();
    const CK_SLOT_ID slot = g_currentSlot;
    WaitCursor wait;
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    if (!functions)
        return;
    // PKCS#11 C_InitToken fails with CKR_SESSION_EXISTS while any session is open on the slot.
    closeAllSessions(functions, slot);

    PinBuffer soBytes = NarrowPin(soPin);
    // soBytes is reused for the SO login below, so it must live until then.
    CK_RV rv = P11InitToken(functions, slot, soBytes.data(), soBytes.length(), ansiName->c_str());
    if (rv != CKR_OK) {
        PinVerdict verdict = decideAfterFailedPinCheck(rv, slot, PinKind::So);
        if (verdict == PinVerdict::LastChance)
            markLastChance(PinKind::So);
        // When showPinVerdict returns false, the page is left as it is, without enabling the
        // buttons.
        if (!showPinVerdict(verdict, kSoPinBlocked, kSoPinLastTryInit, kSoPinInvalid))
            return;
        emptyAndFocus(soPin_);
        enableButtons();
        // After the SO field is emptied, this disables OK again, overriding enableButtons, until a
        // PIN of at least 8 characters is typed.
        updateOk();
        return;
    }

    auto [openRv, session] = SessionGuard::open(functions, slot);
    if (openRv != CKR_OK) {
        fail(functions, session);
        return;
    }
    // The result is ignored. The session is only made sure to be logged out before the SO login.
    functions->C_Logout(session.get());
    rv = P11Login(functions, session.get(), CKU_SO, soBytes.data(), soBytes.length());
    if (rv != CKR_OK) {
        showSoStepFailure(rv);
        emptyAndFocus(soPin_);
        enableButtons();
        return;
    }

    PinBuffer newBytes = NarrowPin(newPin);
    rv = P11InitPin(functions, session.get(), newBytes.data(), newBytes.length());
    if (rv != CKR_OK) {
        fail(functions, session);
        return;
    }
    // SO is logged out before the session is closed.
    functions->C_Logout(session.get());
    session.reset();
    // The tree names key pairs without a certificate by the cached label.
    if (CSlotRecord* record = CSlotManager::instance().find(slot))
        record->readTokenInfo();
    tokenRenamed();
    showInfo(kTokenInitialized);
    // The user PIN has been replaced, so any earlier user login no longer counts.
    g_userLoggedIn = false;
    leaveTo(10);
}

// Logout is sent only when the guard still holds a session; it may be empty when the open failed.
void CInitTokenPage::fail(CK_FUNCTION_LIST* functions, SessionGuard& session) {
    showError(kTokenInitFailed);
    if (session)
        functions->C_Logout(session.get());
    session.reset();
    leaveTo(10);
}

} // namespace cv5::manager
