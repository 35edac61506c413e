#pragma once
// Localises a dialog from the language pack: the caption by the dialog id, then every button and
// label child with a control id (the "controlId" property) by that id. Edits and other controls keep
// their text. Widgets only: this is the one piece of the configuration that needs them.

class QWidget;

namespace cv5::daemon {

class CLangPack;

void localiseDialog(CLangPack& pack, QWidget* dialog, int dialogId);
// With the process-wide pack.
void localiseDialog(QWidget* dialog, int dialogId);

} // namespace cv5::daemon
