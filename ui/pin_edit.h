// The edit control of every PIN, name and address field: a line edit painted in a background colour that
// the page chooses (white, light yellow while focused, grey while disabled), with black text.
#pragma once

#include <QColor>
#include <QLineEdit>

namespace cv5::ui {

// Colours the pages give their fields.
inline const QColor kFieldColourIdle{255, 255, 255};
inline const QColor kFieldColourFocused{255, 245, 102};
inline const QColor kFieldColourDisabled{224, 224, 224};

class CPinEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CPinEdit(QWidget* parent = nullptr);

    // Until a background colour is set the field paints as a standard edit.
    void setBackgroundColour(const QColor& colour);
    QColor backgroundColour() const { return background_; }
    bool hasBackgroundColour() const { return background_.isValid(); }

    // Kept for callers that set it; painting always uses black text.
    void setTextColour(const QColor& colour);
    QColor textColour() const { return text_; }

signals:
    void focusGained();
    void focusLost();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QColor background_;
    QColor text_{0, 0, 0};
};

} // namespace cv5::ui
