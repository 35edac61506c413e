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
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(u'&');
    text.replace(u'\x01', u'&');
    return text;
}

QSize lineBlock(const QFontMetrics& fm, const QString& text) {
    int width = 0;
    const QStringList lines = text.split(u'\n');
    for (const QString& line : lines)
        width = std::max(width, fm.horizontalAdvance(line));
    return {width, static_cast<int>(lines.size()) * fm.height()};
}

void checkLabel(QLabel* label, QStringList& out) {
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
        needed = fm.boundingRect(QRect(0, 0, box.width(), 100000), Qt::TextWordWrap, text).size();
        // A word longer than the line still runs out of the box.
        for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
            needed.setWidth(std::max(needed.width(), fm.horizontalAdvance(word)));
    } else {
        needed = lineBlock(fm, text);
    }
    if (needed.width() > box.width() || needed.height() > box.height())
        out << describe(label, text, needed, box.size());
}

void checkButton(QAbstractButton* button, QStringList& out) {
    if (button->text().isEmpty())
        return;
    const QString text = shownText(button->text());
    const QFontMetrics fm(button->font());
    QSize needed = lineBlock(fm, text);
    QRect box;
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    if (qobject_cast<QCheckBox*>(button))
        box = button->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
    else if (qobject_cast<QRadioButton*>(button))
        box = button->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
    else
        box = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    if (needed.width() > box.width() || needed.height() > box.height())
        out << describe(button, text, needed, box.size());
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
    const QSize has(edit->width() - 2 * frame - margins.left() - margins.right() - 4,
                    edit->height() - 2 * frame - margins.top() - margins.bottom());
    const QSize needed(fm.horizontalAdvance(text), fm.height());
    // An editable box scrolls a text longer than itself; a read-only one must show it whole.
    if ((edit->isReadOnly() && needed.width() > has.width()) || needed.height() > has.height())
        out << describe(edit, text, needed, has);
}

void checkOne(QWidget* w, QStringList& out) {
    if (!w->isVisible())
        return;
    if (auto* label = qobject_cast<QLabel*>(w))
        checkLabel(label, out);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        checkButton(button, out);
    else if (auto* edit = qobject_cast<QLineEdit*>(w))
        checkLineEdit(edit, out);
}

} // namespace

QStringList clippedTexts(QWidget* root) {
    QStringList out;
    if (!root)
        return out;
    checkOne(root, out);
    const auto children = root->findChildren<QWidget*>();
    for (QWidget* child : children)
        checkOne(child, out);
    return out;
}

void checkScreen(QWidget* root, const QString& fileName) {
    ASSERT_NE(root, nullptr);
    const QStringList clipped = clippedTexts(root);
    EXPECT_TRUE(clipped.isEmpty()) << fileName.toStdString() << ":\n  "
                                   << clipped.join(QStringLiteral("\n  ")).toStdString();
    saveScreen(root, fileName);
}

void saveScreen(QWidget* root, const QString& fileName) {
    const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    const QString name =
        fileName.endsWith(QStringLiteral(".png")) ? fileName : fileName + QStringLiteral(".png");
    EXPECT_TRUE(root->grab().save(QDir(dir).filePath(name))) << name.toStdString();
}

} // namespace cv5test
