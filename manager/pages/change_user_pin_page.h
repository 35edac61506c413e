// Page 2: the user changes the user PIN with the current one.
#pragma once

#include "manager/pages/pin_page.h"
#include "pkcs11/session_guard.h"

namespace cv5::manager {

using pkcs11::SessionGuard;

class CChangeUserPinPage : public CPinPage {
    Q_OBJECT
public:
    explicit CChangeUserPinPage(CManagerMainDlg* mainDlg, QWidget* parent = nullptr);

protected:
    void runOperation(const QString& current, const QString& newPin, const QString& confirm) override;

private:
    void fail(class SessionGuard& session);
};

} // namespace cv5::manager
