#pragma once
// The one test seam of the programs' modal messages: while a MessageRecorder lives, no message box
// opens. Each message is recorded as the box would have shown it, and choices are answered from a
// queue.

#include <QString>
#include <deque>
#include <functional>
#include <vector>

namespace cv5::ui {

class MessageRecorder {
public:
    // Kinds: the programs' own dialogs use 0 (information), 2 (error) and 3 (choice); a plain
    // system-style box (fixed text and caption, no language key) is kPlain.
    static constexpr int kChoice = 3;
    static constexpr int kPlain = 16;

    struct Message {
        int kind;
        int key;               // language key; 0 for a plain box
        QString displayedText; // after the language lookup and any substitution
        QString caption;       // plain boxes only
    };

    MessageRecorder();
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    // Answers for the coming choices, in order; without one a choice reads No (as Escape).
    void answerNextChoice(bool yes) { answers_.push_back(yes); }
    // Called after each recorded message (e.g. to change the token while a message is "open").
    void onMessage(std::function<void(const Message&)> callback) { callback_ = std::move(callback); }

    const std::vector<Message>& messages() const { return messages_; }
    void clear() { messages_.clear(); }

    static MessageRecorder* active();
    // Records one message; the answer for a choice (false for the other kinds).
    bool record(int kind, int key, const QString& displayedText, const QString& caption = {});

private:
    MessageRecorder* previous_ = nullptr;
    std::vector<Message> messages_;
    std::deque<bool> answers_;
    std::function<void(const Message&)> callback_;
};

} // namespace cv5::ui
