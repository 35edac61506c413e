#pragma once
// The daemon's message boxes, in one place so that tests can answer them. Every box has an owner, a
// caption and a text; the daemon's own prompts carry the main window's caption, which is how a removal
// finds and closes them.
//
// Test hooks (read only when set): CV5_MESSAGE_LOG appends "<kind> <key>" of each message shown (never
// its text) to that file; CV5_AUTO_DISMISS_MS closes a box after that many milliseconds (OK, or No for a
// Yes/No question).

#include <QString>
#include <functional>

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

// Tests answer messages here instead of showing them; an empty handler restores the real boxes.
using MessageHandler = std::function<MessageAnswer(const DaemonMessage&)>;
void setMessageHandler(MessageHandler handler);

} // namespace cv5::daemon
