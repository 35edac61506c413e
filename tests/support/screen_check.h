// What every screenshot case checks: no label, button or text box cuts its text off. The picture is
// written only when CV5_SCREENSHOT_DIR is set.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace cv5test {

// One line per visible label, button or line edit under root (root included) whose text needs more
// room than the widget gives it: "<class> '<text>' needs WxH, has WxH". The room is what the widget's
// ancestors leave visible of it; a label or button whose text lies under a sibling stacked above it is
// cut too ("<class> '<text>' lies under <class>"). Empty when everything fits.
// An editable line edit may scroll a long text sideways, so only its height is checked.
QStringList clippedTexts(QWidget* root);

// Checks root for clipped texts (a test failure names each) and, when CV5_SCREENSHOT_DIR is set,
// saves root's picture there as fileName (".png" added when missing).
void checkScreen(QWidget* root, const QString& fileName);
// Only the picture, for windows that are not ours (the system's file chooser).
void saveScreen(QWidget* root, const QString& fileName);

} // namespace cv5test
