#pragma once
// Every control carries its dialog control id in the "controlId" property; tests and the
// localisation find controls by it.

#include <QVariant>
#include <QWidget>

namespace cv5::ui {

inline void setControlId(QWidget* widget, int id) {
    widget->setProperty("controlId", id);
}

// First widget under root (root included) whose control id is id; null when there is none.
inline QWidget* findByControlId(QWidget* root, int id) {
    if (!root)
        return nullptr;
    const QVariant own = root->property("controlId");
    if (own.isValid() && own.toInt() == id)
        return root;
    const auto children = root->findChildren<QWidget*>();
    for (QWidget* child : children) {
        const QVariant v = child->property("controlId");
        if (v.isValid() && v.toInt() == id)
            return child;
    }
    return nullptr;
}

} // namespace cv5::ui
