/*
 * Base of the configuration pages and the login dialog. Builder methods create child controls,
 * each tagged with a controlId property, and a helper colours fields by focus. An event filter
 * handles Tab, arrow and Enter keys. The first showEvent widens the page for longer translated
 * texts and queues activate. activate runs after the main window has placed the page, focuses the
 * first field and moves the page to kActivatedGeometry. leaveTo hides the page, emits
 * pageRequested and asks the main window to switch; without a main window the page deletes itself
 * later.
 */
#include "manager/pages/config_page.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

#include "manager/shell/fit_texts.h"
#include "manager/shell/language.h"
#include "manager/shell/main_dlg.h"
#include "manager/token/messages.h"
#include "ui/fonts.h"
#include "ui/pin_edit.h"

namespace cv5::manager {

using ui::kFieldColourFocused;
using ui::kFieldColourIdle;
using ui::managerFont;

namespace {
// Where a page puts itself when it is first activated, in main-window coordinates.
constexpr QRect kActivatedGeometry{180, 60, 370, 390};
// Room kept free at the page's right edge.
constexpr int kPageMargin = 10;
} // namespace

// lookup gets the English text as its default for the key.
QString pageText(int key, const char16_t* defaultText) {
    return lookup(key, QString::fromUtf16(defaultText));
}

QString pageText(const MessageText& text) {
    return pageText(text.key, text.text);
}

// An empty string counts as plain. For example, "abc" passes, while a tab (0x09) or "é" (0xE9)
// fails.
bool isPlainAscii(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    }
    return true;
}

CConfigPage::CConfigPage(CManagerMainDlg* mainDlg, QWidget* parent) : QDialog(parent), main_(mainDlg) {
    // A child of the page area, not a window of its own.
    if (parent)
        setWindowFlags(Qt::Widget);
    // The reference layout before the first activation.
    resize(500, 350);
}

QLabel* CConfigPage::addTitle(int controlId, const QString& text, const QRect& rect) {
    QLabel* title = addLabel(controlId, text, rect);
    title->setFont(managerFont(14, true));
    return title;
}

QLabel* CConfigPage::addLabel(int controlId, const QString& text, const QRect& rect) {
    auto* label = new QLabel(text, this);
    label->setProperty("controlId", controlId);
    label->setGeometry(rect);
    return label;
}

CPinEdit* CConfigPage::addField(int controlId, const QRect& rect, int maxLength, bool masked) {
    auto* field = new CPinEdit(this);
    field->setProperty("controlId", controlId);
    field->setGeometry(rect);
    field->setMaxLength(maxLength);
    if (masked)
        field->setEchoMode(QLineEdit::Password);
    return field;
}

QPushButton* CConfigPage::addButton(int controlId, const QString& text, const QRect& rect) {
    auto* button = new QPushButton(text, this);
    button->setProperty("controlId", controlId);
    button->setGeometry(rect);
    // Enter is handled by the page itself.
    button->setAutoDefault(false);
    return button;
}

// Filters installed by an earlier cycle are removed first. Tab order is then chained pairwise: for
// {a, b, c} it sets a→b and b→c.
void CConfigPage::setKeyCycle(const QList<QWidget*>& cycle) {
    for (QWidget* w : cycle_)
        w->removeEventFilter(this);
    cycle_ = cycle;
    for (int i = 0; i < cycle_.size(); ++i) {
        cycle_[i]->installEventFilter(this);
        if (i > 0)
            setTabOrder(cycle_[i - 1], cycle_[i]);
    }
}

void CConfigPage::colourOnFocus(CPinEdit* field) {
    field->setBackgroundColour(kFieldColourIdle);
    // The field is the context object, so both connections end when the field is destroyed.
    connect(field, &CPinEdit::focusGained, field,
            [field] { field->setBackgroundColour(kFieldColourFocused); });
    connect(field, &CPinEdit::focusLost, field, [field] { field->setBackgroundColour(kFieldColourIdle); });
}

void CConfigPage::tokenRenamed() {
    if (main_)
        main_->refreshTokenName();
}

void CConfigPage::leaveTo(int page) {
    hide();
    emit pageRequested(page);
    // The main window deletes the old page later, so this may run inside the page's own handler.
    if (main_)
        main_->switchPage(page);
    else
        deleteLater();
}

void CConfigPage::dismiss() {
    hide();
}

void CConfigPage::showEvent(QShowEvent* event) {
    // This runs once, on the first show. The width limit is 370 − 10 = 360 pixels.
    if (!fitted_) {
        // Every text is set by now: make room for translations longer than the English ones.
        fitted_ = true;
        growWithTexts(this, kActivatedGeometry.width() - kPageMargin);
    }
    QDialog::showEvent(event);
    // activationQueued_ stops a second queued call when the page is shown again before activate
    // has run.
    if (!activated_ && !activationQueued_) {
        // After the main window has placed the page.
        activationQueued_ = true;
        QMetaObject::invokeMethod(this, &CConfigPage::activate, Qt::QueuedConnection);
    }
}

void CConfigPage::activate() {
    if (activated_)
        return;
    activated_ = true;
    if (firstField_)
        firstField_->setFocus(Qt::OtherFocusReason);
    if (!movesOnActivation_)
        return;
    if (main_ && parentWidget()) {
        // mapFrom converts the main-window point into the parent's coordinates. If the parent's
        // origin lies at (100, 50) in the main window, (180, 60) becomes (80, 10).
        QPoint topLeft = parentWidget() == main_.data()
                             ? kActivatedGeometry.topLeft()
                             : parentWidget()->mapFrom(main_.data(), kActivatedGeometry.topLeft());
        setGeometry(QRect(topLeft, kActivatedGeometry.size()));
    } else {
        resize(kActivatedGeometry.size());
    }
}

// The index wraps in both directions. In a cycle of 6, step +1 from index 5 gives (5+1+6)%6 = 0,
// and step −1 from 0 gives 5. At most n candidates are tried, the last being the starting widget.
// If none is enabled and visible, the focus stays where it is.
void CConfigPage::moveFocus(QWidget* from, int step) {
    const int n = int(cycle_.size());
    int i = int(cycle_.indexOf(from));
    if (i < 0 || n == 0)
        return;
    for (int k = 0; k < n; ++k) {
        i = (i + step + n) % n;
        QWidget* next = cycle_[i];
        if (next->isEnabled() && next->isVisible()) {
            next->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return;
        }
    }
}

bool CConfigPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        // Tab and the arrow keys are taken only for widgets in the cycle; for others they fall
        // through to QDialog.
        const bool inCycle = cycle_.contains(w);
        switch (key->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Down:
            if (!inCycle)
                break;
            moveFocus(w, +1);
            return true;
        case Qt::Key_Backtab:
        case Qt::Key_Up:
            if (!inCycle)
                break;
            moveFocus(w, -1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter on a disabled button is still consumed, so it neither clicks the button nor
            // reaches defaultAction.
            if (auto* button = qobject_cast<QPushButton*>(w)) {
                if (button->isEnabled())
                    button->click();
            } else {
                defaultAction();
            }
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CConfigPage::keyPressEvent(QKeyEvent* event) {
    // Escape leaves a page of the main window for the start page, as on the certificate page.
    if (event->key() == Qt::Key_Escape && !isWindow()) {
        event->accept();
        leaveTo(10);
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace cv5::manager
