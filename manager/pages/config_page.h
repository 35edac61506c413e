// Common frame of the token configuration pages and the login dialog: a child dialog of the main
// window's page area with a bold title, focus-coloured fields, a key cycle through its controls, and the
// way back to another page of the main window.
#pragma once

#include "ui/message_text.h"
#include "ui/pin_edit.h"
#include "ui/wait_cursor.h"
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>

class QLabel;
class QPushButton;

namespace cv5::manager {

using ui::CPinEdit;
using ui::MessageText;
using ui::WaitCursor;

class CManagerMainDlg;

// Language text of a control: key and English default.
QString pageText(int key, const char16_t* defaultText);
QString pageText(const MessageText& text);

// True when every character lies in 0x20..0x7E, the only input some fields accept.
bool isPlainAscii(const QString& text);

class CConfigPage : public QDialog {
    Q_OBJECT
public:
    // mainDlg may be null (tests, or a modal login): then the page only emits pageRequested.
    explicit CConfigPage(CManagerMainDlg* mainDlg, QWidget* parent = nullptr);

    bool activated() const { return activated_; }

signals:
    // The page is done and asks for another page (the main window is also asked directly).
    void pageRequested(int page);

protected:
    QLabel* addTitle(int controlId, const QString& text, const QRect& rect);
    QLabel* addLabel(int controlId, const QString& text, const QRect& rect);
    CPinEdit* addField(int controlId, const QRect& rect, int maxLength, bool masked);
    QPushButton* addButton(int controlId, const QString& text, const QRect& rect);

    // Tab/Down move forward through the cycle and Up backward, skipping disabled controls;
    // Enter in a field runs the page's default action.
    void setKeyCycle(const QList<QWidget*>& cycle);
    // The field that takes the focus at the first activation.
    void setFirstField(QWidget* field) { firstField_ = field; }
    // Whether the first activation also moves the page to its working place (on by default).
    void setMovesOnActivation(bool moves) { movesOnActivation_ = moves; }
    // Default action for Enter (OK or Login); the handler itself decides whether it may run.
    virtual void defaultAction() {}

    // Fields coloured light yellow while focused and white otherwise.
    void colourOnFocus(CPinEdit* field);

    // The token's label changed: the main window's tree shows the new one.
    void tokenRenamed();
    // Removes this page and asks the main window for another one.
    void leaveTo(int page);
    // Hides the page without asking for another one.
    void dismiss();

    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void activate();
    void moveFocus(QWidget* from, int step);

    QPointer<CManagerMainDlg> main_;
    QList<QWidget*> cycle_;
    QWidget* firstField_ = nullptr;
    bool movesOnActivation_ = true;
    bool activated_ = false;
    bool activationQueued_ = false;
    bool fitted_ = false;
};

} // namespace cv5::manager
