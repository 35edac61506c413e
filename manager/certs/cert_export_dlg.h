// Writes the DER value of one certificate object on the token to a file the user chooses.
#pragma once

#include <QDialog>

#include "pkcs11/pkcs11.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace cv5::manager {
class CCertExportDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPromptId = 1067;
    static constexpr int kPathId = 1068;
    static constexpr int kBrowseId = 1018;
    static constexpr int kOkId = 1022;
    static constexpr int kCancelId = 1023;

    CCertExportDlg(CK_SLOT_ID slot, CK_OBJECT_HANDLE certificate, QWidget* parent = nullptr);

    QString exportPath() const { return path_; }
    QLineEdit* pathEdit() const { return edit_; }

    void onBrowse();
    void onOk();
    void onCancel();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void pathRejected();

    CK_SLOT_ID slot_;
    CK_OBJECT_HANDLE certificate_;
    QString path_;
    QLineEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
    bool focused_ = false;
};

} // namespace cv5::manager
