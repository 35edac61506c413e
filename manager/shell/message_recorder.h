#pragma once
// Test seam of the message dialogs: while a MessageRecorder lives, showInfo/showError/showChoice open
// no dialog; they record what the dialog would have shown and answer choices from a queue.

#include <QString>
#include <deque>
#include <functional>
#include <vector>

class MessageRecorder {
public:
    struct Message {
        int kind;              // 0 information, 2 error, 3 choice
        int key;               // language key
        QString displayedText; // after the language lookup and the last-chance substitution
    };

    MessageRecorder();
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    // Answers for the coming choices, in order; without one a choice reads No (as Escape).
    void answerNextChoice(bool yes) { m_answers.push_back(yes); }
    // Called after each recorded message (e.g. to change the token while a message is "open").
    void onMessage(std::function<void(const Message&)> callback) { m_callback = std::move(callback); }

    const std::vector<Message>& messages() const { return m_messages; }
    void clear() { m_messages.clear(); }

    static MessageRecorder* active();
    // Records one message; the answer for a choice (false for the other kinds).
    bool record(int kind, int key, const QString& displayedText);

private:
    MessageRecorder* m_previous = nullptr;
    std::vector<Message> m_messages;
    std::deque<bool> m_answers;
    std::function<void(const Message&)> m_callback;
};
