/*
 * A line edit whose background colour is set through its palette for the active, inactive and
 * disabled groups, always with black text. After Qt's own focus handling it emits focusGained and
 * focusLost, so a page can recolour the field as focus moves.
 */
#include "ui/pin_edit.h"

#include <QFocusEvent>
#include <QPalette>

namespace cv5::ui {

CPinEdit::CPinEdit(QWidget* parent) : QLineEdit(parent) {}

void CPinEdit::setBackgroundColour(const QColor& colour) {
    background_ = colour;
    QPalette pal = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, colour);
        // Text is set black here whatever setTextColour was given; that call only stores the
        // colour and repaints.
        pal.setColor(group, QPalette::Text, Qt::black);
    }
    setPalette(pal);
    update();
}

void CPinEdit::setTextColour(const QColor& colour) {
    text_ = colour;
    update();
}

void CPinEdit::focusInEvent(QFocusEvent* event) {
    // The base handler runs first, so slots connected to focusGained see the field already
    // focused.
    QLineEdit::focusInEvent(event);
    emit focusGained();
}

void CPinEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    emit focusLost();
}

} // namespace cv5::ui
