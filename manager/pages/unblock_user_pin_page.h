// Page 4 (administrator): a new user PIN is set with the SO PIN, which also unblocks it.
#pragma once

#include "manager/pages/pin_page.h"
#include "pkcs11/session_guard.h"

namespace cv5::manager {

using pkcs11::SessionGuard;

class CUnblockUserPinPage : public CPinPage {
    Q_OBJECT
public:
    explicit CUnblockUserPinPage(CManagerMainDlg* mainDlg, QWidget* parent = nullptr);

protected:
    void runOperation(const QString& soPin, const QString& newPin, const QString& confirm) override;

private:
    void fail(CK_FUNCTION_LIST* functions, class SessionGuard& session);
};

} // namespace cv5::manager
