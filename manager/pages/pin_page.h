// Frame of the three PIN pages (change user PIN, change SO PIN, unblock user PIN): three masked fields
// of 8 to 12 characters, OK and Cancel; OK runs the page's token sequence.
#pragma once

#include <QString>

#include "manager/pages/config_page.h"
#include "manager/token/messages.h"
#include "manager/token/pin_decision.h"
#include "pkcs11/pkcs11.h"
#include "ui/message_text.h"
#include "ui/pin_edit.h"

class QLabel;
class QPushButton;

namespace cv5::manager {

using ui::CPinEdit;
using ui::MessageText;

struct PinPageTexts {
    MessageText title;
    MessageText labels[3];
    int fieldIds[3];
    MessageText ok;
    MessageText cancel;
    int okX;
    int cancelX;
};

class CPinPage : public CConfigPage {
    Q_OBJECT
public:
    static constexpr int kMaxPinLength = 12;
    static constexpr int kMinPinLength = 8;

    CPinEdit* field(int i) const { return fields_[i]; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The tries left of the PIN in the first field; hidden while they cannot be read.
    QLabel* triesLabel() const { return tries_; }
    bool okEnabled() const { return okEnabled_; }

    // The OK handler: nothing unless OK is enabled.
    void onOk();
    void onCancel();

protected:
    // kind: whose tries the first field counts down.
    CPinPage(CManagerMainDlg* mainDlg, QWidget* parent, const PinPageTexts& texts, PinKind kind);

    // The page's token sequence, run with the three texts read from the fields.
    virtual void runOperation(const QString& first, const QString& second, const QString& third) = 0;

    // OK when every field has at least 8 characters and the new PIN and its confirmation are equally long.
    void updateOk();
    void enableButtons();
    void emptyAndFocus(CPinEdit* field);
    void defaultAction() override { onOk(); }

private:
    CPinEdit* fields_[3] = {};
    QLabel* tries_ = nullptr;
    PinKind kind_;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool okEnabled_ = false;
};

inline constexpr int kTriesLabelId = 1088;

// Shows the tries left of that PIN on the current slot in label ("Tries left: 3"), or hides the label
// when the tries record cannot be read.
void showTriesLeft(QLabel* label, PinKind kind);

// Shows the message for a failed PIN check; false when there is nothing to show.
// Sets the last-chance mark of that PIN for the next message dialog.
void markLastChance(PinKind kind);

bool showPinVerdict(PinVerdict verdict, const MessageText& blocked, const MessageText& lastChance,
                    const MessageText& invalid);

// After the SO login succeeded, a failed SO-authorised step: PIN incorrect shows the invalid-SO-PIN text,
// PIN locked the SO-PIN-blocked text, any other code neither. True when a text was shown.
bool showSoStepFailure(CK_RV rv);

// Closes every session of this program on the slot. The login session goes with them, so the
// certificate entry must ask for the PIN again.
void closeAllSessions(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot);
// Logs this program out of the token (every session of it); likewise ends the user's login.
void logoutAll(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session);

} // namespace cv5::manager
