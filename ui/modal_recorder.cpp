#include "ui/modal_recorder.h"

namespace cv5::ui {

namespace {
MessageRecorder* g_activeRecorder = nullptr;
}

MessageRecorder::MessageRecorder() : m_previous(g_activeRecorder) {
    g_activeRecorder = this;
}

MessageRecorder::~MessageRecorder() {
    g_activeRecorder = m_previous;
}

MessageRecorder* MessageRecorder::active() {
    return g_activeRecorder;
}

bool MessageRecorder::record(int kind, int key, const QString& displayedText, const QString& caption) {
    bool answer = false;
    if (kind == kChoice && !m_answers.empty()) {
        answer = m_answers.front();
        m_answers.pop_front();
    }
    m_messages.push_back({kind, key, displayedText, caption});
    if (m_callback)
        m_callback(m_messages.back());
    return answer;
}

} // namespace cv5::ui
