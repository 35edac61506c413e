#include "manager/certs/plain_message.h"

#include <QMessageBox>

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
    QMessageBox::critical(parent, caption, text);
}
