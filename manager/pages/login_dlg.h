// The login page of the certificate entry: asks for the user PIN and leaves a logged-in session
// (g_loginSession) open for the certificate pages.
#pragma once

#include "manager/pages/config_page.h"
#include "ui/pin_edit.h"

class QLabel;
class QPushButton;

namespace cv5::manager {

using ui::CPinEdit;

class CLoginDlg : public CConfigPage {
    Q_OBJECT
public:
    static constexpr int kMaxPinLength = 12;
    static constexpr int kMinPinLength = 8;

    // As a page of the main window (mainDlg set, parent = page area) a successful login asks for page 5;
    // without a main window it runs as a modal dialog and closes with Accepted.
    explicit CLoginDlg(CManagerMainDlg* mainDlg, QWidget* parent = nullptr);

    CPinEdit* pinField() const { return pin_; }
    QPushButton* loginButton() const { return login_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The user PIN's tries left; hidden while they cannot be read.
    QLabel* triesLabel() const { return tries_; }
    bool loginEnabled() const { return loginEnabled_; }

    void onLogin();
    void onCancel();

protected:
    void defaultAction() override { onLogin(); }

private:
    void updateLogin();

    CPinEdit* pin_ = nullptr;
    QPushButton* login_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* tries_ = nullptr;
    bool loginEnabled_ = false;
};

// The login page for the certificate entry of the main window.
QWidget* createLoginPage(CManagerMainDlg* mainDlg, QWidget* parent);

// Runs the login as a modal dialog when the user is not logged in; true when the user is logged in.
bool ensureLoggedIn(QWidget* parent);

} // namespace cv5::manager
