// Page 3 (administrator): the SO PIN is changed with the old one.
#pragma once

#include "manager/pages/pin_page.h"
#include "pkcs11/session_guard.h"

namespace cv5::manager {

using pkcs11::SessionGuard;

class CChangeSoPinPage : public CPinPage {
    Q_OBJECT
public:
    explicit CChangeSoPinPage(CManagerMainDlg* mainDlg, QWidget* parent = nullptr);

protected:
    void runOperation(const QString& oldPin, const QString& newPin, const QString& confirm) override;

private:
    void fail(CK_FUNCTION_LIST* functions, class SessionGuard& session);
};

} // namespace cv5::manager
