#pragma once
// The daemon's message boxes, in one place so that tests can answer them. Every box has an owner, a
// caption and a text; the daemon's own prompts carry the main window's caption, which is how a removal
// finds and closes them.
//
// Test hooks (read only when set): CV5_MESSAGE_LOG appends "<kind> <key>" of each message shown (never
// its text) to that file; CV5_AUTO_DISMISS_MS closes a box after that many milliseconds (OK, or No for a
// Yes/No question).

#include <QDialog>
#include <QString>
#include <functional>

class QLabel;
class QScrollArea;
class QWidget;

namespace cv5::daemon {

enum class MessageKind { Information, Warning, Error };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Closed = 0, Ok = 1, Yes = 6, No = 7 };

struct DaemonMessage {
    QWidget* owner = nullptr; // nullptr: the active window
    QString caption;
    QString text;
    MessageKind kind = MessageKind::Information;
    MessageButtons buttons = MessageButtons::Ok;
    int key = 0; // language key of the text, for the log
    bool topMost = false;
};

MessageAnswer showDaemonMessage(const DaemonMessage& message);

// The box showDaemonMessage shows: centred on the screen and never taller than it (a long text
// scrolls). Its result is a MessageAnswer; Escape answers OK, or No to a question.
class CDaemonMessageBox : public QDialog {
    Q_OBJECT
public:
    CDaemonMessageBox(const DaemonMessage& message, QWidget* owner);
    QScrollArea* textArea() const { return m_scroll; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fitToScreen();
    void centre();

    QLabel* m_text = nullptr;
    QScrollArea* m_scroll = nullptr;
    MessageAnswer m_escapeAnswer = MessageAnswer::Ok;
};

// Tests answer messages here instead of showing them; an empty handler restores the real boxes.
using MessageHandler = std::function<MessageAnswer(const DaemonMessage&)>;
void setMessageHandler(MessageHandler handler);

} // namespace cv5::daemon
