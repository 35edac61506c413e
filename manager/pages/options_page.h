// Page 13: the web page that the certificate register opens when a token is inserted, kept in the
// machine registry value "http" under the product key.
#pragma once

#include <QString>

#include "manager/pages/config_page.h"
#include "ui/pin_edit.h"

class QCheckBox;
class QPushButton;

namespace cv5::manager {

using ui::CPinEdit;

// Registry value of the address: exactly 100 bytes of UTF-16LE, the address's units followed by zero
// units (an address of 50 characters has no terminating zero).
inline constexpr int kWebsiteValueBytes = 100;
inline constexpr int kMaxWebsiteLength = 50;

class COptionsPage : public CConfigPage {
    Q_OBJECT
public:
    explicit COptionsPage(CManagerMainDlg* mainDlg, QWidget* parent = nullptr);
    ~COptionsPage() override;

    QCheckBox* visitBox() const { return visit_; }
    CPinEdit* addressField() const { return address_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

    void onOk();
    void onCancel() { leaveTo(10); }

protected:
    void defaultAction() override;

private:
    void load();
    void applyBoxState();

    QCheckBox* visit_ = nullptr;
    CPinEdit* address_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool keepColourOnce_ = false;
};

// The address as the page stores it, and back; the reader stops at the first zero unit.
QByteArray websiteValueBytes(const QString& address);
QString websiteFromValueBytes(const QByteArray& data);

} // namespace cv5::manager
