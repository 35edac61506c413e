/*
 * Renames a dialog's caption and its button, group-box and label children through CLangPack::text,
 * passing each widget's current text as the default, so a missing language file or a missing id
 * leaves that text as it was. The second overload does the same with the process-wide pack.
 */
#include "daemon/config/localise.h"

#include "daemon/config/lang_pack.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QVariant>
#include <QWidget>

namespace cv5::daemon {

void localiseDialog(CLangPack& pack, QWidget* dialog, int dialogId) {
    if (!dialog)
        return;
    dialog->setWindowTitle(pack.text(dialogId, dialog->windowTitle()));
    const auto children = dialog->findChildren<QWidget*>();
    for (QWidget* child : children) {
        const QVariant property = child->property("controlId");
        bool ok = false;
        const int id = property.toInt(&ok);
        // A child is skipped when it has no controlId property, when the property does not convert
        // to an int, or when it converts to 0, so an id of 0 never reaches the pack.
        if (!property.isValid() || !ok || id == 0)
            continue;
        // The Windows classes "button" (push buttons, check boxes, radio buttons, group boxes) and
        // "static" (labels).
        if (auto* button = qobject_cast<QAbstractButton*>(child))
            button->setText(pack.text(id, button->text()));
        else if (auto* group = qobject_cast<QGroupBox*>(child))
            group->setTitle(pack.text(id, group->title()));
        else if (auto* label = qobject_cast<QLabel*>(child))
            label->setText(pack.text(id, label->text()));
    }
}

void localiseDialog(QWidget* dialog, int dialogId) {
    localiseDialog(CLangPack::instance(), dialog, dialogId);
}

} // namespace cv5::daemon
