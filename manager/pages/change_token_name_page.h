// Page 1: shows the token's label and writes a new one through the module's aux table (no PIN, no
// session).
#pragma once

#include "manager/pages/config_page.h"
#include "ui/pin_edit.h"

class QLabel;
class QPushButton;

namespace cv5::manager {

using ui::CPinEdit;

class CChangeTokenNamePage : public CConfigPage {
    Q_OBJECT
public:
    static constexpr int kMaxNameLength = 32;

    explicit CChangeTokenNamePage(CManagerMainDlg* mainDlg, QWidget* parent = nullptr);

    CPinEdit* nameField() const { return name_; }
    QLabel* currentNameLabel() const { return current_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

    void onOk();
    void onCancel() { leaveTo(10); }

protected:
    void defaultAction() override { onOk(); }

private:
    void loadCurrentLabel();

    CPinEdit* name_ = nullptr;
    QLabel* current_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace cv5::manager
