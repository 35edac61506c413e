// The one place the certificate page uses a plain system-style message box (fixed text and caption,
// no language lookup). Tests replace it with a recorder.
#pragma once

#include <QString>
#include <vector>

class QDialog;
class QWidget;

void showPlainMessage(QWidget* parent, const QString& text, const QString& caption);
// The dialog showPlainMessage runs: the error message layout under the given caption.
QDialog* newPlainMessageDialog(QWidget* parent, const QString& text, const QString& caption);

// While alive, showPlainMessage opens nothing and records {caption, text}.
class PlainMessageRecorder {
public:
    struct Message {
        QString caption;
        QString text;
    };
    PlainMessageRecorder();
    ~PlainMessageRecorder();
    PlainMessageRecorder(const PlainMessageRecorder&) = delete;
    PlainMessageRecorder& operator=(const PlainMessageRecorder&) = delete;
    const std::vector<Message>& messages() const { return m_messages; }
    static PlainMessageRecorder* active();
    void record(const QString& caption, const QString& text) { m_messages.push_back({caption, text}); }

private:
    PlainMessageRecorder* m_previous = nullptr;
    std::vector<Message> m_messages;
};
