#pragma once
// The manager's own message dialog: information, error and yes/no choice. Every message of the
// manager goes through showInfo/showError/showChoice.
//
// Test hooks (environment):
//   CV5_MESSAGE_LOG      file to which every shown message appends "<kind>\t<key>\n", kind being
//                        info, error or choice. Only kinds and keys are written, never texts.
//   CV5_AUTO_DISMISS_MS  closes each message dialog after that many milliseconds, as Escape would
//                        (a choice then reads No).

#include "ui/message_text.h"
#include <QDialog>
#include <QString>
#include <atomic>

class QLabel;
class QPushButton;

namespace cv5::manager {

using ui::MessageText;

enum MessageKind : int { kMessageInfo = 0, kMessageError = 2, kMessageChoice = 3 };

extern std::atomic<int> g_messageKind;
extern std::atomic<bool> g_choiceYes;
// Set by a page whose PIN check left one try (1: user PIN, 3: SO PIN); the next message dialog shows
// the last-chance warning instead of its text and resets a user-PIN mark.
extern std::atomic<int> g_lastChanceMark;

class CMessageDlg : public QDialog {
    Q_OBJECT
public:
    // Takes the kind from g_messageKind and consumes a user-PIN last-chance mark.
    explicit CMessageDlg(const QString& text, QWidget* parent = nullptr);

    QString displayedText() const { return m_displayed; }

    static constexpr int kTextId = 1069;
    static constexpr int kIconId = 1071;
    static constexpr int kOkId = 1022;
    static constexpr int kCancelId = 1023;

private:
    void placeControls(int dialogWidth, int dialogHeight, QRect text, int okX, int cancelX, int buttonsY,
                       int buttonWidth);

    QString m_displayed;
    QLabel* m_text = nullptr;
    QLabel* m_icon = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

// The text the dialog shows for a message: the last-chance warning when the user-PIN mark is set
// (the mark is then reset), else the message's own text.
QString takeDisplayedText(const QString& messageText);

int showInfo(int key, const QString& defaultText);
int showError(int key, const QString& defaultText);
int showChoice(int key, const QString& defaultText);
int showInfo(const MessageText& message);
int showError(const MessageText& message);
int showChoice(const MessageText& message);

} // namespace cv5::manager
