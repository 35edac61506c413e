/*
 * Shows the token's current label and writes a new one through the aux table's setTokenLabel, with
 * no PIN and no session. The constructor builds the controls and reads the label once. It also
 * keeps OK disabled while the name field is empty. onOk checks the name and writes it to the token
 * slot. On success it refreshes the slot record's cached token info and the main window's tree,
 * then shows the typed name as the current one. On failure both buttons are enabled again so the
 * user can retry.
 */
#include "manager/pages/change_token_name_page.h"

#include <QLabel>
#include <QPushButton>

#include <cstring>

#include "manager/shell/message_dlg.h"
#include "manager/token/messages.h"
#include "manager/token/pin_ops.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "platform/secure_bytes.h"
#include "ui/message_text.h"
#include "ui/pin_edit.h"

namespace cv5::manager {

using platform::PinBuffer;
using ui::MessageText;

namespace {
constexpr MessageText kNameChanged{1822, u"Changed token name success!"};
constexpr MessageText kNameChangeFailed{1823, u"Change token failed"};
// A standard module reached through the bridge has no call that renames a token.
constexpr MessageText kNameChangeNotSupported{
    1824, u"This token cannot be renamed: its PKCS#11 module does not support changing the token name."};

} // namespace

CChangeTokenNamePage::CChangeTokenNamePage(CManagerMainDlg* mainDlg, QWidget* parent)
    : CConfigPage(mainDlg, parent) {
    addTitle(1016, pageText(1801, u"Configuration - Change Token Name"), QRect(10, 10, 400, 20));
    addLabel(1017, pageText(1802, u"Current Token Name"), QRect(10, 40, 300, 20));
    current_ = addLabel(1019, QStringLiteral(" "), QRect(10, 60, 300, 20));
    addLabel(1037, pageText(1803, u"New Token Name:"), QRect(10, 80, 300, 20));
    name_ = addField(1041, QRect(10, 100, 300, 20), kMaxNameLength, false);
    ok_ = addButton(1022, pageText(1820, u"OK"), QRect(70, 130, 100, 25));
    cancel_ = addButton(1023, pageText(1821, u"Cancel"), QRect(180, 130, 100, 25));
    // Blanks of the label matter here: show them as they are.
    current_->setTextFormat(Qt::PlainText);

    colourOnFocus(name_);
    // textChanged does not fire for the empty starting text, so the initial disabled state is set
    // separately at the end of the constructor.
    connect(name_, &CPinEdit::textChanged, this,
            [this](const QString& text) { ok_->setEnabled(!text.isEmpty()); });
    connect(ok_, &QPushButton::clicked, this, &CChangeTokenNamePage::onOk);
    connect(cancel_, &QPushButton::clicked, this, &CChangeTokenNamePage::onCancel);
    // Only Enter is added to the standard keys here.
    for (QWidget* w :
         {static_cast<QWidget*>(name_), static_cast<QWidget*>(ok_), static_cast<QWidget*>(cancel_)})
        w->installEventFilter(this);
    setFirstField(name_);
    ok_->setEnabled(false);
    loadCurrentLabel();
}

// Without a function list the label keeps its single-blank placeholder. When C_GetTokenInfo fails,
// the label is emptied.
void CChangeTokenNamePage::loadCurrentLabel() {
    CK_FUNCTION_LIST* functions = CTokenModule::instance().functionList();
    if (!functions)
        return;
    CK_TOKEN_INFO info{};
    if (functions->C_GetTokenInfo(g_currentSlot, &info) != CKR_OK) {
        current_->clear();
        return;
    }
    // Written as UTF-8 by this manager and by PKCS#11 tools, as ANSI text by older ones.
    current_->setText(LabelFieldToQString(reinterpret_cast<const char*>(info.label), sizeof(info.label)));
}

void CChangeTokenNamePage::onOk() {
    const QString name = name_->text();
    // An empty name passes this check, because the loop in isPlainAscii never runs, so it reaches
    // the empty test below.
    if (!isPlainAscii(name)) {
        showError(kInvalidKeyboardInput);
        name_->setFocus(Qt::OtherFocusReason);
        return;
    }
    // An empty name writes nothing. If the Cancel button has the focus at that moment, the page is
    // left as Cancel would leave it.
    if (name.isEmpty()) {
        if (cancel_->hasFocus())
            onCancel();
        return;
    }

    // The write and the record lookup below both use the token slot, copied into g_currentSlot
    // first.
    g_currentSlot = g_tokenSlot.load();
    PinBuffer bytes = NarrowPin(name);
    CV5_AUX_FUNCTION_LIST* aux = g_auxTable;
    // rv keeps CKR_FUNCTION_FAILED when there is no aux table or no setTokenLabel entry, so that
    // case shows the generic failure and not the not-supported message.
    CK_RV rv = CKR_FUNCTION_FAILED;
    if (aux && aux->setTokenLabel)
        rv = aux->setTokenLabel(static_cast<uint32_t>(g_currentSlot.load()), 1, nullptr, 0, bytes.data());
    if (rv != CKR_OK) {
        showError(rv == CKR_FUNCTION_NOT_SUPPORTED ? kNameChangeNotSupported : kNameChangeFailed);
        ok_->setEnabled(true);
        cancel_->setEnabled(true);
        return;
    }
    // The tree names key pairs without a certificate by the cached label.
    if (CSlotRecord* record = CSlotManager::instance().find(g_currentSlot.load()))
        record->readTokenInfo();
    tokenRenamed();
    // The typed name is shown directly, without rereading the token.
    current_->setText(name);
    showInfo(kNameChanged);
    setFocus(Qt::OtherFocusReason);
    // OK stays disabled until the name field changes again.
    ok_->setEnabled(false);
}

} // namespace cv5::manager
