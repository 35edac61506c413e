/*
 * Implements the shared frame of the PIN pages, plus helpers the pages use to report PIN results
 * and end sessions. The constructor lays out three label/field rows, OK, Cancel and a tries label.
 * Each edit reruns updateOk, and OK calls the subclass's runOperation with the three texts, then
 * refreshes the tries count. The free helpers read and write the globals g_currentSlot,
 * g_lastChanceMark, g_loginSession and g_userLoggedIn.
 */
#include "manager/pages/pin_page.h"

#include <QLabel>
#include <QPushButton>

#include <cstdint>

#include "manager/shell/message_dlg.h"
#include "manager/token/messages.h"
#include "manager/token/token_state.h"
#include "ui/pin_edit.h"

namespace cv5::manager {

CPinPage::CPinPage(CManagerMainDlg* mainDlg, QWidget* parent, const PinPageTexts& texts, PinKind kind)
    : CConfigPage(mainDlg, parent), kind_(kind) {
    addTitle(1016, pageText(texts.title), QRect(10, 10, 400, 20));
    const int labelIds[3] = {1031, 1034, 1035};
    for (int i = 0; i < 3; ++i) {
        // Rows are 45 pixels apart: labels at y 40, 85 and 130, each field 20 pixels below its
        // label.
        addLabel(labelIds[i], pageText(texts.labels[i]), QRect(10, 40 + 45 * i, 300, 20));
        fields_[i] = addField(texts.fieldIds[i], QRect(10, 60 + 45 * i, 300, 20), kMaxPinLength, true);
        colourOnFocus(fields_[i]);
        connect(fields_[i], &CPinEdit::textChanged, this, &CPinPage::updateOk);
    }
    ok_ = addButton(1022, pageText(texts.ok), QRect(texts.okX, 180, 100, 25));
    cancel_ = addButton(1023, pageText(texts.cancel), QRect(texts.cancelX, 180, 100, 25));
    // Under the buttons: the rows above are taken by the three labelled fields.
    tries_ = addLabel(kTriesLabelId, QString(), QRect(10, 215, 300, 20));
    showTriesLeft(tries_, kind_);
    connect(ok_, &QPushButton::clicked, this, &CPinPage::onOk);
    connect(cancel_, &QPushButton::clicked, this, &CPinPage::onCancel);
    // Tab order runs through the three fields, then Cancel before OK.
    setKeyCycle({fields_[0], fields_[1], fields_[2], cancel_, ok_});
    setFirstField(fields_[0]);
    updateOk();
}

void CPinPage::updateOk() {
    const QString first = fields_[0]->text();
    const QString second = fields_[1]->text();
    const QString third = fields_[2]->text();
    // Only lengths are compared here. For example, 8, 10 and 10 characters enable OK, while 8, 10
    // and 9 do not; whether the second and third texts match is left to runOperation.
    okEnabled_ = first.size() >= kMinPinLength && second.size() >= kMinPinLength &&
                 third.size() >= kMinPinLength && second.size() == third.size();
    ok_->setEnabled(okEnabled_);
}

void CPinPage::enableButtons() {
    ok_->setEnabled(true);
    cancel_->setEnabled(true);
}

void CPinPage::emptyAndFocus(CPinEdit* field) {
    field->clear();
    field->setFocus(Qt::OtherFocusReason);
}

void CPinPage::onOk() {
    const QString first = fields_[0]->text();
    const QString second = fields_[1]->text();
    const QString third = fields_[2]->text();
    // Guards calls that come from the default action while OK is disabled.
    if (!okEnabled_)
        return;
    runOperation(first, second, third);
    // After a failure the page stays with one try less; after a success it is on its way out.
    showTriesLeft(tries_, kind_);
}

void CPinPage::onCancel() {
    leaveTo(10);
}

void showTriesLeft(QLabel* label, PinKind kind) {
    uint8_t so = 0;
    uint8_t user = 0;
    // Both counts are read together; kind decides which one is shown.
    if (!readPinTries(g_currentSlot, so, user)) {
        label->clear();
        label->hide();
        return;
    }
    const int left = kind == PinKind::User ? user : so;
    // Replaces the %d placeholder by string substitution, so a translated text must keep that
    // placeholder.
    label->setText(pageText(2430, u"Tries left: %d").replace(QLatin1String("%d"), QString::number(left)));
    label->show();
}

void markLastChance(PinKind kind) {
    // PinKind::User stores 1 and every other kind 3.
    g_lastChanceMark = kind == PinKind::User ? 1 : 3;
}

bool showPinVerdict(PinVerdict verdict, const MessageText& blocked, const MessageText& lastChance,
                    const MessageText& invalid) {
    // Each of the three failing verdicts shows exactly one text and returns true. Nothing shows
    // nothing and returns false, so the caller decides what happens next.
    switch (verdict) {
    case PinVerdict::Blocked:
        showError(blocked);
        return true;
    case PinVerdict::LastChance:
        showError(lastChance);
        return true;
    case PinVerdict::Invalid:
        showError(invalid);
        return true;
    case PinVerdict::Nothing:
        break;
    }
    return false;
}

bool showSoStepFailure(CK_RV rv) {
    // Only these two codes get a text; the caller shows its own message for any other failure.
    if (rv == CKR_PIN_INCORRECT) {
        showError(kSoPinInvalid);
        return true;
    }
    if (rv == CKR_PIN_LOCKED) {
        showError(kSoPinBlocked);
        return true;
    }
    return false;
}

void closeAllSessions(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) {
    // The result is not checked: the globals are reset either way, so the program treats the user
    // as logged out even if closing failed.
    functions->C_CloseAllSessions(slot);
    g_loginSession = CK_INVALID_HANDLE;
    g_userLoggedIn = false;
}

void logoutAll(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) {
    // The return code is ignored here too, and only g_userLoggedIn is cleared; g_loginSession
    // keeps its handle.
    functions->C_Logout(session);
    g_userLoggedIn = false;
}

} // namespace cv5::manager
