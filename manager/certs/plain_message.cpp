#include "manager/certs/plain_message.h"

#include "manager/shell/message_dlg.h"

#include <memory>

namespace {
PlainMessageRecorder* g_activeRecorder = nullptr;
}

PlainMessageRecorder::PlainMessageRecorder() : m_previous(g_activeRecorder) {
    g_activeRecorder = this;
}
PlainMessageRecorder::~PlainMessageRecorder() {
    g_activeRecorder = m_previous;
}
PlainMessageRecorder* PlainMessageRecorder::active() {
    return g_activeRecorder;
}

void showPlainMessage(QWidget* parent, const QString& text, const QString& caption) {
    if (PlainMessageRecorder* recorder = PlainMessageRecorder::active()) {
        recorder->record(caption, text);
        return;
    }
    std::unique_ptr<QDialog> dlg(newPlainMessageDialog(parent, text, caption));
    dlg->exec();
}

QDialog* newPlainMessageDialog(QWidget* parent, const QString& text, const QString& caption) {
    // The product's own error layout, under the message's own caption.
    g_messageKind = kMessageError;
    auto* dlg = new CMessageDlg(text, parent);
    dlg->setWindowTitle(caption);
    return dlg;
}
