/*
 * Recorders nest through one global pointer: each new recorder becomes the active one and
 * remembers the one before it, and destroying it restores that one. They must therefore be
 * destroyed in reverse order of creation, as scoped objects are. record keeps each message, takes
 * a choice's answer from the queue and then calls the callback.
 */
#include "ui/modal_recorder.h"

namespace cv5::ui {

namespace {
MessageRecorder* g_activeRecorder = nullptr;
}

MessageRecorder::MessageRecorder() : previous_(g_activeRecorder) {
    g_activeRecorder = this;
}

MessageRecorder::~MessageRecorder() {
    g_activeRecorder = previous_;
}

MessageRecorder* MessageRecorder::active() {
    return g_activeRecorder;
}

bool MessageRecorder::record(int kind, int key, const QString& displayedText, const QString& caption) {
    bool answer = false;
    // Only a choice consumes a queued answer; with the queue empty, or for any other kind, the
    // answer is false.
    if (kind == kChoice && !answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
    }
    messages_.push_back({kind, key, displayedText, caption});
    if (callback_)
        callback_(messages_.back());
    return answer;
}

} // namespace cv5::ui
