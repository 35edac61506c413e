// Page 12 (administrator): re-initialises the token with the SO PIN, names it and sets a new user PIN.
#pragma once

#include "manager/pages/config_page.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/session_guard.h"
#include "ui/pin_edit.h"

class QPushButton;

namespace cv5::manager {

using pkcs11::SessionGuard;
using ui::CPinEdit;

class SessionGuard;

class CInitTokenPage : public CConfigPage {
    Q_OBJECT
public:
    // Both PIN fields accept at most 12 characters, and updateOk requires at least 8 in each PIN
    // field.
    static constexpr int kMaxPinLength = 12;
    static constexpr int kMinPinLength = 8;
    // The field limit is 32 characters, while the page's validator also caps the name at 32 UTF-8
    // bytes.
    static constexpr int kMaxNameLength = 32;

    explicit CInitTokenPage(CManagerMainDlg* mainDlg, QWidget* parent = nullptr);

    CPinEdit* soPinField() const { return soPin_; }
    CPinEdit* newPinField() const { return newPin_; }
    CPinEdit* confirmField() const { return confirm_; }
    CPinEdit* nameField() const { return name_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }
    // Last result of updateOk; onOk does nothing while it is false.
    bool okEnabled() const { return okEnabled_; }

    void onOk();
    void onCancel() { leaveTo(10); }

protected:
    void defaultAction() override { onOk(); }

private:
    void updateOk();
    void enableButtons();
    void emptyAndFocus(CPinEdit* field);
    // Shows the init failure, logs out and closes the session if it holds one, and returns to page
    // 10.
    void fail(CK_FUNCTION_LIST* functions, SessionGuard& session);

    CPinEdit* soPin_ = nullptr;
    CPinEdit* newPin_ = nullptr;
    CPinEdit* confirm_ = nullptr;
    CPinEdit* name_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool okEnabled_ = false;
};

} // namespace cv5::manager
