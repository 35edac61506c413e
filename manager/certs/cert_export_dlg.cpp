/*
 * Modal dialog that takes a file path, checks it, reads CKA_VALUE of one certificate object in a
 * session opened just for that, and writes those bytes to the file. The path comes from the line
 * edit, which the save dialog of Browse fills in. A bad path or a failed write shows a message and
 * puts the focus back in the edit, and the dialog stays open. On success it confirms and accepts.
 * Cancel clears the stored path, so exportPath() is empty after a cancel.
 */
#include "manager/certs/cert_export_dlg.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "manager/certs/cert_texts.h"
#include "manager/certs/export_file.h"
#include "manager/shell/language.h"
#include "manager/shell/message_dlg.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "pkcs11/objects.h"
#include "pkcs11/session_guard.h"
#include "ui/wait_cursor.h"

namespace cv5::manager {

using pkcs11::SessionGuard;
using ui::WaitCursor;

namespace {

// CKA_VALUE in a session of its own, lengths first; false when any step fails.
bool readValue(CK_SLOT_ID slot, CK_OBJECT_HANDLE object, std::vector<uint8_t>& value) {
    // Nothing is opened unless the slot is still known to the slot manager and the module has a
    // function list.
    CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList();
    if (!CSlotManager::instance().find(slot) || !fl)
        return false;
    auto [rv, session] = SessionGuard::open(fl, slot);
    if (rv != CKR_OK)
        return false;
    // Any result other than CKR_OK stops the export.
    if (cv5::pkcs11::readAttribute(fl, session.get(), object, CKA_VALUE, value, false) != CKR_OK)
        return false;
    return true;
}

// The controlId property carries the numeric id from the header's constants; geometry is fixed in
// pixels.
QPushButton* makeButton(QWidget* parent, int id, const QString& text, const QRect& rect) {
    auto* button = new QPushButton(text, parent);
    button->setProperty("controlId", id);
    button->setGeometry(rect);
    return button;
}

} // namespace

CCertExportDlg::CCertExportDlg(CK_SLOT_ID slot, CK_OBJECT_HANDLE certificate, QWidget* parent)
    : QDialog(parent), slot_(slot), certificate_(certificate) {
    setWindowTitle(QStringLiteral("Certificate Export"));
    setModal(true);

    auto* prompt = new QLabel(lookup(kExportPrompt), this);
    prompt->setProperty("controlId", kPromptId);
    prompt->setGeometry(10, 10, 360, 20);
    edit_ = new QLineEdit(this);
    edit_->setProperty("controlId", kPathId);
    edit_->setGeometry(10, 40, 310, 22);
    // Only OK answers Enter: it is the default button, and browse and cancel have autoDefault off.
    auto* browse = makeButton(this, kBrowseId, QStringLiteral("..."), QRect(322, 40, 35, 22));
    browse->setAutoDefault(false);
    ok_ = makeButton(this, kOkId, lookup(kButtonOk), QRect(110, 75, 70, 25));
    auto* cancel = makeButton(this, kCancelId, lookup(kButtonCancel), QRect(220, 75, 70, 25));
    cancel->setAutoDefault(false);
    ok_->setDefault(true);

    connect(browse, &QPushButton::clicked, this, &CCertExportDlg::onBrowse);
    connect(ok_, &QPushButton::clicked, this, &CCertExportDlg::onOk);
    connect(cancel, &QPushButton::clicked, this, &CCertExportDlg::onCancel);
    // The size fits the pixel layout above; a dialog without a parent is placed at (400, 300) on
    // the screen.
    setFixedSize(380, 115);
    if (!parent)
        move(400, 300);
}

void CCertExportDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // focused_ limits the focus move to the first show, so showing the dialog again keeps wherever
    // the user left the focus.
    if (!focused_) {
        focused_ = true;
        edit_->setFocus(Qt::OtherFocusReason);
    }
}

void CCertExportDlg::onBrowse() {
    QFileDialog chooser(this);
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setFileMode(QFileDialog::AnyFile);
    chooser.setNameFilters({QStringLiteral("Cert Files (*.cer)"), QStringLiteral("All Files (*)")});
    chooser.setDefaultSuffix(QStringLiteral("cert"));
    // Clearing DontConfirmOverwrite keeps the save dialog's question before it picks an existing
    // file.
    chooser.setOption(QFileDialog::DontConfirmOverwrite, false);
    // A cancelled chooser, or one with no selected file, leaves path_, the edit and OK as they
    // were.
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    path_ = chooser.selectedFiles().first();
    ok_->setEnabled(!path_.isEmpty());
    edit_->setText(path_);
}

void CCertExportDlg::pathRejected() {
    edit_->setFocus(Qt::OtherFocusReason);
}

void CCertExportDlg::onOk() {
    // The edit is read again here, so text typed after browsing replaces the chosen file.
    path_ = edit_->text();
    // Each rejected case shows its message and returns focus to the edit, leaving the dialog open
    // for another try.
    switch (checkExportPath(path_)) {
    case ExportPathCheck::Empty:
        showError(kExportEnterPath);
        return pathRejected();
    case ExportPathCheck::NoFileName:
        showError(kExportNoFileName);
        return pathRejected();
    case ExportPathCheck::NoDirectory:
        showError(kExportNoDirectory);
        return pathRejected();
    case ExportPathCheck::Ok:
        break;
    }

    std::vector<uint8_t> value;
    {
        // The wait cursor covers the token read and the file write and ends at the closing brace,
        // before any message box.
        WaitCursor wait;
        // A failed token read ends onOk with no message and the dialog still open.
        if (!readValue(slot_, certificate_, value))
            return;
        // The file takes the DER bytes unchanged, whatever its extension says.
        if (!writeFileAtomically(path_, value)) {
            showError(kExportWriteFailed);
            return pathRejected();
        }
    }
    showInfo(kExportDone);
    accept();
}

void CCertExportDlg::onCancel() {
    // Clearing path_ makes exportPath() empty after Cancel, even if a file had been chosen.
    path_.clear();
    reject();
}

} // namespace cv5::manager
