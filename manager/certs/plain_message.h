// The one place the certificate page uses a plain system-style message box (fixed text and caption,
// no language lookup). Under a ui::MessageRecorder it is recorded instead (kind kPlain).
#pragma once

#include <QString>

class QWidget;

namespace cv5::manager {

void showPlainMessage(QWidget* parent, const QString& text, const QString& caption);

} // namespace cv5::manager
