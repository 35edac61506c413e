/*
 * Under an active MessageRecorder, the message is handed to the recorder and no box opens.
 * Otherwise a critical QMessageBox opens, with the caption as its title.
 */
#include "manager/certs/plain_message.h"

#include <QMessageBox>

#include "ui/modal_recorder.h"

namespace cv5::manager {

void showPlainMessage(QWidget* parent, const QString& text, const QString& caption) {
    if (ui::MessageRecorder* recorder = ui::MessageRecorder::active()) {
        recorder->record(ui::MessageRecorder::kPlain, 0, text, caption);
        return;
    }
    QMessageBox::critical(parent, caption, text);
}

} // namespace cv5::manager
