#include "manager/shell/fit_texts.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace cv5::manager {
namespace {

// A field next to a widened label keeps at least this much room for its text.
constexpr int kMinFieldWidth = 80;
// Room between a widened label's text and what follows it on its row.
constexpr int kLabelGap = 4;

bool sameRow(const QRect& a, const QRect& b) {
    return a.top() < b.bottom() && b.top() < a.bottom();
}

// The text broken at blanks into lines of at most width pixels (a longer word keeps a line of its own).
QString wrapped(const QFontMetrics& fm, const QString& text, int width) {
    QStringList lines;
    QString line;
    for (const QString& word : text.split(u' ')) {
        const QString candidate = line.isEmpty() ? word : line + u' ' + word;
        if (!line.isEmpty() && fm.horizontalAdvance(candidate) > width) {
            lines << line;
            line = word;
        } else {
            line = candidate;
        }
    }
    lines << line;
    return lines.join(u'\n');
}

class Layout {
public:
    Layout(QWidget* page, int rightEdge) : rightEdge_(rightEdge) {
        for (QObject* o : page->children()) {
            auto* w = qobject_cast<QWidget*>(o);
            if (w && !w->isWindow())
                widgets_.push_back(w);
        }
        std::stable_sort(widgets_.begin(), widgets_.end(), [](QWidget* a, QWidget* b) {
            return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
        });
    }

    void run() {
        for (QWidget* w : widgets_) {
            if (w->isHidden())
                continue;
            if (auto* label = qobject_cast<QLabel*>(w)) {
                if (label->pixmap().isNull() && !label->text().isEmpty())
                    fitLabel(label);
            } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
                if (!button->text().isEmpty())
                    fitButton(button);
            }
        }
    }

private:
    // The width a control may use: its own, but never past the right edge.
    int room(QWidget* w) const { return std::min(w->width(), rightEdge_ - w->x()); }

    void fitLabel(QLabel* label) {
        const int needed = label->sizeHint().width() + kLabelGap;
        if (label->wordWrap() || needed - kLabelGap <= room(label))
            return;
        if (needed <= rightEdge_ - label->x()) {
            widen(label, needed);
            return;
        }
        // Wider than the page: wrap within the right edge and grow downwards.
        widen(label, rightEdge_ - label->x());
        label->setWordWrap(true);
        label->resize(rightEdge_ - label->x(), label->height());
        heighten(label, label->heightForWidth(label->width()));
    }

    void fitButton(QAbstractButton* button) {
        const int needed = button->sizeHint().width();
        if (needed <= room(button))
            return;
        if (needed <= rightEdge_ - button->x()) {
            widen(button, needed);
            return;
        }
        // Break the text into lines that fit beside the button's own decoration (the check box's mark).
        const int available = rightEdge_ - button->x();
        const QFontMetrics fm(button->font());
        const int decoration = needed - fm.horizontalAdvance(button->text());
        button->setText(wrapped(fm, button->text(), available - decoration));
        widen(button, std::min(available, button->sizeHint().width()));
        heighten(button, button->sizeHint().height());
    }

    // Widens w to width; what lies to its right on the same row moves along.
    void widen(QWidget* w, int width) {
        const int grow = width - w->width();
        if (grow <= 0)
            return;
        const QRect before = w->geometry();
        w->resize(width, w->height());
        for (QWidget* other : widgets_) {
            if (other == w || !sameRow(other->geometry(), before) || other->x() < before.right())
                continue;
            other->move(other->x() + grow, other->y());
            if (qobject_cast<QLineEdit*>(other) && other->geometry().right() > rightEdge_)
                other->resize(std::max(kMinFieldWidth, rightEdge_ - other->x()), other->height());
        }
    }

    // Makes w height tall; what lies below moves down and a frame around it grows.
    void heighten(QWidget* w, int height) {
        const int grow = height - w->height();
        if (grow <= 0)
            return;
        const int line = w->y() + w->height();
        w->resize(w->width(), height);
        for (QWidget* other : widgets_) {
            if (other == w)
                continue;
            if (other->y() >= line)
                other->move(other->x(), other->y() + grow);
            else if (qobject_cast<QGroupBox*>(other) && other->y() + other->height() >= line)
                other->resize(other->width(), other->height() + grow);
        }
    }

    int rightEdge_;
    std::vector<QWidget*> widgets_;
};

} // namespace

void growWithTexts(QWidget* page, int rightEdge) {
    if (page)
        Layout(page, rightEdge).run();
}

} // namespace cv5::manager
