#include "manager/certs/plain_message.h"

#include "manager/shell/message_dlg.h"

#include <memory>

#include "ui/modal_recorder.h"

namespace cv5::manager {

void showPlainMessage(QWidget* parent, const QString& text, const QString& caption) {
    if (ui::MessageRecorder* recorder = ui::MessageRecorder::active()) {
        recorder->record(ui::MessageRecorder::kPlain, 0, text, caption);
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

} // namespace cv5::manager
