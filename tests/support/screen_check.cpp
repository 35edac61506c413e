/*
 * Walks a widget tree and reports each visible label, button or line edit whose text needs more
 * room than it gets, then can save a picture of it. The needed size comes from the widget's font
 * metrics, and the box from its contents rectangle or its style's sub-element. checkRoom cuts that
 * box down to what the ancestors up to root leave on screen, then looks for a visible sibling
 * stacked above that lies over the text. Findings gather as lines in one list, which checkScreen
 * turns into a single test failure before saving the picture.
 */
#include "screen_check.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <gtest/gtest.h>

namespace cv5test {
namespace {

QString describe(QWidget* w, const QString& text, QSize needed, QSize has) {
    return QStringLiteral("%1 '%2' needs %3x%4, has %5x%6")
        .arg(QString::fromLatin1(w->metaObject()->className()), text)
        .arg(needed.width())
        .arg(needed.height())
        .arg(has.width())
        .arg(has.height());
}

// The text as drawn: without the '&' that marks a shortcut.
QString shownText(QString text) {
    // "&&" stands for a literal ampersand, so it is parked as \x01 while the single mnemonic '&'
    // is removed, then restored: "Save && &Quit" becomes "Save & Quit".
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(u'&');
    text.replace(u'\x01', u'&');
    return text;
}

// The part of box (in w's coordinates) that the ancestors of w up to root leave on screen.
QRect visiblePart(QWidget* w, QRect box, QWidget* root) {
    // Each ancestor's rectangle, mapped into w's coordinates, is intersected with the box. The
    // walk stops at root or at the first window, so nothing outside the checked tree cuts it.
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        box &= QRect(w->mapFrom(p, QPoint(0, 0)), p->size());
        if (p == root || p->isWindow())
            break;
    }
    return box;
}

// A visible sibling stacked above w that lies over textArea (in w's coordinates), or null.
QWidget* coveringSibling(QWidget* w, const QRect& textArea) {
    QWidget* parent = w->parentWidget();
    if (!parent || textArea.isEmpty())
        return nullptr;
    bool above = false;
    // Sibling widgets appear in children() bottom first, so only those after w are stacked above
    // it.
    for (QObject* o : parent->children()) {
        if (o == w) {
            above = true;
            continue;
        }
        auto* sibling = qobject_cast<QWidget*>(o);
        if (!above || !sibling || sibling->isWindow() || !sibling->isVisible())
            continue;
        // Sibling geometry is in the parent's coordinates, and shifting it by -w->pos() puts it in
        // w's, like textArea.
        if (sibling->geometry().translated(-w->pos()).intersects(textArea))
            return sibling;
    }
    return nullptr;
}

// Checks the text's room within the box and what the ancestors and the siblings above leave of it.
void checkRoom(QWidget* w, const QString& text, const QRect& box, QSize needed, bool leftAligned,
               QWidget* root, QStringList& out) {
    const QRect visible = visiblePart(w, box, root);
    // A size shortfall is reported and the cover check skipped, so one widget yields at most one
    // line.
    if (needed.width() > visible.width() || needed.height() > visible.height()) {
        out << describe(w, text, needed, visible.size());
        return;
    }
    // For left-aligned text only the width it uses counts, so a sibling right of a short text is
    // not over it. Other alignments take the whole box width.
    const QRect textArea(box.topLeft(), QSize(leftAligned ? needed.width() : box.width(), box.height()));
    if (QWidget* sibling = coveringSibling(w, textArea))
        out << QStringLiteral("%1 '%2' lies under %3")
                   .arg(QString::fromLatin1(w->metaObject()->className()), text,
                        QString::fromLatin1(sibling->metaObject()->className()));
}

// The widest line's width and one font line height per line, so "Two\nlines" needs two line
// heights.
QSize lineBlock(const QFontMetrics& fm, const QString& text) {
    int width = 0;
    const QStringList lines = text.split(u'\n');
    for (const QString& line : lines)
        width = std::max(width, fm.horizontalAdvance(line));
    return {width, static_cast<int>(lines.size()) * fm.height()};
}

void checkLabel(QLabel* label, QWidget* root, QStringList& out) {
    // Labels with no text or showing a pixmap are skipped.
    if (label->text().isEmpty() || !label->pixmap().isNull())
        return;
    QString text = label->text();
    if (label->textFormat() == Qt::RichText ||
        (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text)))
        return; // rich text lays itself out
    text = shownText(text);
    text.remove(u'\r');
    const QRect box =
        label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    const QFontMetrics fm(label->font());
    QSize needed;
    if (label->wordWrap()) {
        // The very tall rectangle lets the wrapped text use as many lines as it needs at the box
        // width, so its height shows what it takes.
        needed = fm.boundingRect(QRect(0, 0, box.width(), 100000), Qt::TextWordWrap, text).size();
        // A word longer than the line still runs out of the box.
        for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
            needed.setWidth(std::max(needed.width(), fm.horizontalAdvance(word)));
    } else {
        needed = lineBlock(fm, text);
    }
    checkRoom(label, text, box, needed, (label->alignment() & Qt::AlignHorizontal_Mask) == Qt::AlignLeft,
              root, out);
}

void checkButton(QAbstractButton* button, QWidget* root, QStringList& out) {
    if (button->text().isEmpty())
        return;
    const QString text = shownText(button->text());
    const QFontMetrics fm(button->font());
    QSize needed = lineBlock(fm, text);
    QRect box;
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // Check boxes and radio buttons measure the contents area beside the indicator, and push
    // buttons the area inside their bevel.
    if (qobject_cast<QCheckBox*>(button))
        box = button->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
    else if (qobject_cast<QRadioButton*>(button))
        box = button->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
    else
        box = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    // Check box and radio texts start at the left of their contents, while push button text is
    // centred and takes the whole box.
    const bool leftAligned = qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button);
    checkRoom(button, text, box, needed, leftAligned, root, out);
}

void checkLineEdit(QLineEdit* edit, QStringList& out) {
    const QString text = edit->displayText();
    if (text.isEmpty())
        return;
    const QFontMetrics fm(edit->font());
    // The frame and the edit's own margins take room from both sides.
    const int frame =
        edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit) : 0;
    const QMargins margins = edit->textMargins();
    // Frame and text margins are taken from both sides, and 4 more pixels of width are held back.
    const QSize has(edit->width() - 2 * frame - margins.left() - margins.right() - 4,
                    edit->height() - 2 * frame - margins.top() - margins.bottom());
    const QSize needed(fm.horizontalAdvance(text), fm.height());
    // An editable box scrolls a text longer than itself; a read-only one must show it whole.
    if ((edit->isReadOnly() && needed.width() > has.width()) || needed.height() > has.height())
        out << describe(edit, text, needed, has);
}

// A widget under a hidden ancestor is not visible either, so whole hidden subtrees are skipped.
// Types other than these three are not checked.
void checkOne(QWidget* w, QWidget* root, QStringList& out) {
    if (!w->isVisible())
        return;
    if (auto* label = qobject_cast<QLabel*>(w))
        checkLabel(label, root, out);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        checkButton(button, root, out);
    else if (auto* edit = qobject_cast<QLineEdit*>(w))
        checkLineEdit(edit, out);
}

} // namespace

// root is checked together with every descendant that findChildren finds recursively. A null root
// gives an empty list.
QStringList clippedTexts(QWidget* root) {
    QStringList out;
    if (!root)
        return out;
    checkOne(root, root, out);
    const auto children = root->findChildren<QWidget*>();
    for (QWidget* child : children)
        checkOne(child, root, out);
    return out;
}

void checkScreen(QWidget* root, const QString& fileName) {
    // On a null root the fatal assertion returns from this function, so nothing is checked or
    // saved.
    ASSERT_NE(root, nullptr);
    const QStringList clipped = clippedTexts(root);
    EXPECT_TRUE(clipped.isEmpty()) << fileName.toStdString() << ":\n  "
                                   << clipped.join(QStringLiteral("\n  ")).toStdString();
    // The picture is saved even when cut texts were found, so the failure can be looked at.
    saveScreen(root, fileName);
}

void saveScreen(QWidget* root, const QString& fileName) {
    const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR");
    // Without CV5_SCREENSHOT_DIR nothing is written. Otherwise the folder is created as needed,
    // and a failed save is a test failure naming the file.
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    const QString name =
        fileName.endsWith(QStringLiteral(".png")) ? fileName : fileName + QStringLiteral(".png");
    EXPECT_TRUE(root->grab().save(QDir(dir).filePath(name))) << name.toStdString();
}

} // namespace cv5test
