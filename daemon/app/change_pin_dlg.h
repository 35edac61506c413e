#pragma once
// CChangePinDlg: the daemon's own dialog that changes a user PIN still at its initial value (dialog
// 137). It calls the token through the watcher's module; the calls are behind PinTokenCalls so that
// tests can play the token.

#include "daemon/config/editions.h"
#include "pkcs11/pkcs11.h"

#include <QDialog>
#include <functional>
#include <string_view>

class QLabel;
class QLineEdit;
class QPushButton;

namespace cv5::daemon {

class CTokenWatcher;

struct PinTokenCalls {
    bool hasFunctionList = false;
    // Logout, login with the old PIN, set the new one; the first failure or 0.
    std::function<CK_RV(CK_SLOT_ID, std::u16string_view oldPin, std::u16string_view newPin)> changePin;
    // Aux entry 2: user-PIN tries left.
    std::function<CK_RV(CK_SLOT_ID, int* tries)> triesLeft;
    // The token's PIN length limits (the earlier edition's dialog).
    std::function<CK_RV(CK_SLOT_ID, unsigned long* minLen, unsigned long* maxLen)> limits;
};

// The calls through a loaded watcher.
PinTokenCalls pinCallsFor(CTokenWatcher& watcher);

class CChangePinDlg : public QDialog {
    Q_OBJECT
public:
    using TextLookup = std::function<QString(int id, const QString& fallback)>;
    CChangePinDlg(const Edition& edition, CK_SLOT_ID slot, PinTokenCalls calls, TextLookup text = {},
                  QWidget* parent = nullptr);
    ~CChangePinDlg() override;

    // Without a function list the dialog ends with Cancel at once.
    int exec() override;

    int minLength() const { return m_min; }
    int maxLength() const { return m_max; }
    QLineEdit* oldEdit() const { return m_old; }
    QLineEdit* newEdit() const { return m_new; }
    QLineEdit* confirmEdit() const { return m_confirm; }
    QPushButton* okButton() const { return m_ok; }
    QLabel* limitsLabel() const { return m_limits; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void updateOk();
    void onOk();

private:
    QString text(const LocalText& t) const;
    void message(const LocalText& t, const QString& shown, int kind, bool ownerIsDialog,
                 bool successCaption = false);
    void failed(CK_RV rv);
    // The token went away: message 5001 and the dialog closes.
    void removed();

    const Edition& m_edition;
    CK_SLOT_ID m_slot;
    PinTokenCalls m_calls;
    TextLookup m_text;
    int m_min = 8;
    int m_max = 12;
    QLineEdit* m_old = nullptr;
    QLineEdit* m_new = nullptr;
    QLineEdit* m_confirm = nullptr;
    QLabel* m_limits = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace cv5::daemon
