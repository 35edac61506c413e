/*
 * Shows the manager's modal messages. showMessage looks up the text by key and stores the kind in
 * g_messageKind. It then either hands the message to an active recorder or builds a CMessageDlg
 * and runs it. The dialog reads the kind back from that global, so the kind must be stored before
 * construction. The buttons write the answer to g_choiceYes before closing. takeDisplayedText
 * swaps in the last-chance warning and clears its mark on both paths, and placeControls fits a
 * reference layout to the text.
 */
#include "manager/shell/message_dlg.h"

#include "manager/res/icons.h"
#include "manager/shell/language.h"
#include "ui/control_id.h"
#include "ui/fonts.h"
#include "ui/modal_recorder.h"

#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "ui/message_text.h"

namespace cv5::manager {

using ui::managerFont;
using ui::MessageRecorder;
using ui::setControlId;

// Written by showMessage just before a dialog is built; currentKind reads it back in the
// constructor.
std::atomic<int> g_messageKind{0};
// Reset to false when a choice starts and set true only by the OK/Yes click, so Cancel, Escape or
// the auto-dismiss timer all leave No.
std::atomic<bool> g_choiceYes{false};
std::atomic<int> g_lastChanceMark{0};

namespace {
// The reference sizes are outer window sizes; this is the frame and caption they include.
constexpr int kFrameWidth = 6;
// Subtracted from the reference outer sizes: a 320x125 reference gives a 314x97 client area.
constexpr int kFrameHeight = 28;
constexpr int kButtonWidth = 80;
constexpr int kButtonHeight = 22;
// Gap kept between the text's right edge and the client area's right edge.
constexpr int kRightMargin = 8;
// The initial place of the text control (42,8 249x20 in dialog units of Tahoma 8).
const QRect kInitialText(63, 13, 374, 32);

// Fallback for language key 5039; the leading newline is part of the text.
const char16_t kLastChanceDefault[] =
    u"\nWARNING: This is your last chance. Corvalin CV5 will be blocked if invalid User PIN is entered.";

// Any stored value other than error or choice, including unknown ones, is treated as information.
int currentKind() {
    const int kind = g_messageKind.load();
    return kind == kMessageError || kind == kMessageChoice ? kind : kMessageInfo;
}
} // namespace

// Only a mark of exactly 1 is swapped to 0, atomically, so just one message per mark gets the
// warning; 0 and 3 are left as they are.
QString takeDisplayedText(const QString& messageText) {
    int expected = 1;
    // Only the user-PIN mark changes the dialog; the SO-PIN mark (3) is left for its page.
    if (g_lastChanceMark.compare_exchange_strong(expected, 0))
        return lookup(5039, QString::fromUtf16(kLastChanceDefault));
    return messageText;
}

CMessageDlg::CMessageDlg(const QString& text, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    const int kind = currentKind();
    setFont(managerFont(11));

    m_text = new QLabel(this);
    setControlId(m_text, kTextId);
    m_text->setFont(managerFont(13 - 2));
    m_text->setWordWrap(true);
    // Plain text, so characters in a message are never taken as markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_icon = new QLabel(this);
    setControlId(m_icon, kIconId);
    m_icon->setGeometry(9, 11, 32, 32);

    m_ok = new QPushButton(QStringLiteral("OK"), this);
    setControlId(m_ok, kOkId);
    // Enter presses OK (Yes for a choice).
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    setControlId(m_cancel, kCancelId);
    // Shown only for a choice.
    m_cancel->hide();

    // The answer is stored before accept so it is in place when exec returns.
    connect(m_ok, &QPushButton::clicked, this, [this] {
        g_choiceYes = true;
        accept();
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        g_choiceYes = false;
        reject();
    });

    // Information and choice keep this icon; only an error switches it.
    int iconId = 183;
    int shift = 0;
    switch (kind) {
    case kMessageError:
        iconId = 181;
        setWindowTitle(QStringLiteral("Corvalin CV5 - Error"));
        break;
    case kMessageChoice:
        m_ok->setText(lookup(3534, QStringLiteral("Yes")));
        m_cancel->setText(lookup(3535, QStringLiteral("No")));
        m_cancel->setEnabled(true);
        m_cancel->show();
        setWindowTitle(QStringLiteral("Corvalin CV5 - Choose"));
        // Moves both buttons 40 left, e.g. a short choice puts Yes at 70 and No at 160 instead of
        // 110 and 200.
        shift = 40;
        break;
    default:
        setWindowTitle(QStringLiteral("Corvalin CV5 - Information"));
        break;
    }

    // Differs from text only when the last-chance warning was substituted.
    m_displayed = takeDisplayedText(text);
    m_text->setText(m_displayed);
    if (m_displayed != text) {
        // The last-chance warning has a layout of its own and only the first button.
        placeControls(500, 125, QRect(50, 15, 500, 20), 210, 210 + 90, 60, kButtonWidth);
    } else {
        // The length in UTF-16 units picks the reference layout, e.g. 60 units gives a 400-wide
        // window with OK at 150.
        const qsizetype n = text.size();
        if (n >= 100)
            placeControls(510, 125, QRect(50, 15, 500, 50), 210 - shift, 300 - shift, 65, kButtonWidth);
        else if (n >= 70)
            placeControls(510, 125, QRect(50, 15, 450, 30), 220 - shift, 310 - shift, 65, kButtonWidth);
        else if (n >= 50)
            placeControls(400, 125, kInitialText, 150 - shift, 240 - shift, 60, kButtonWidth);
        else if (n >= 31)
            placeControls(330, 125, kInitialText, 125 - shift, 215 - shift, 60, kButtonWidth);
        else
            placeControls(320, 125, kInitialText, 110 - shift, 200 - shift, 60, kButtonWidth);
    }
    m_icon->setPixmap(managerIcon(iconId, 32));
    // Fixed position on the screen, whatever the parent.
    move(400, 300);
}

// Example: 320x125 with the initial text box gives a 314x97 client area. Width becomes min(374,
// 314-63-8) = 243. If the text wraps to 48 high, the box grows by 16 to 48, the buttons move to y
// 76 and the client area becomes 314x113.
void CMessageDlg::placeControls(int dialogWidth, int dialogHeight, QRect text, int okX, int cancelX,
                                int buttonsY, int buttonWidth) {
    const int clientWidth = dialogWidth - kFrameWidth;
    int clientHeight = dialogHeight - kFrameHeight;
    // Keep the reference layout, but never let the text run past the window or below its box.
    text.setWidth(std::min(text.width(), clientWidth - text.x() - kRightMargin));
    const QFontMetrics metrics(m_text->font());
    // The 10000-high box lets the wrapped height be measured without clipping.
    const int needed =
        metrics.boundingRect(QRect(0, 0, text.width(), 10000), Qt::TextWordWrap, m_text->text()).height();
    // The box only grows; shorter text keeps the reference height.
    if (needed > text.height()) {
        const int grow = needed - text.height();
        text.setHeight(needed);
        buttonsY += grow;
        clientHeight += grow;
    }
    m_text->setGeometry(text);
    m_ok->setGeometry(okX, buttonsY, buttonWidth, kButtonHeight);
    // Placed even when hidden, so a later show finds it in place.
    m_cancel->setGeometry(cancelX, buttonsY, buttonWidth, kButtonHeight);
    // Fixed size, so the window cannot be resized.
    setFixedSize(clientWidth, clientHeight);
}

namespace {
// Unknown kinds log as info, matching currentKind.
const char* kindName(int kind) {
    switch (kind) {
    case kMessageError:
        return "error";
    case kMessageChoice:
        return "choice";
    default:
        return "info";
    }
}

// Test hook: kinds and keys only, so no text (which could carry user data) reaches a file.
void appendToMessageLog(int kind, int key) {
    // Unset or empty variable means no logging.
    const QString path = qEnvironmentVariable("CV5_MESSAGE_LOG");
    if (path.isEmpty())
        return;
    QFile log(path);
    // Each message opens, appends one line and closes; an open failure is ignored.
    if (log.open(QIODevice::Append | QIODevice::WriteOnly))
        log.write(QStringLiteral("%1\t%2\n").arg(QLatin1String(kindName(kind))).arg(key).toUtf8());
}

// Always returns 0; a choice's answer is read from g_choiceYes.
int showMessage(int kind, int key, const QString& defaultText) {
    const QString text = lookup(key, defaultText);
    g_messageKind = kind;
    // Without this reset a dismissed choice would keep an earlier Yes.
    if (kind == kMessageChoice)
        g_choiceYes = false;
    appendToMessageLog(kind, key);
    // With a recorder no dialog is built, so the mark is consumed here and the recorder's answer
    // stands in for the click.
    if (MessageRecorder* recorder = MessageRecorder::active()) {
        const bool yes = recorder->record(kind, key, takeDisplayedText(text));
        if (kind == kMessageChoice)
            g_choiceYes = yes;
        return 0;
    }
    CMessageDlg dlg(text);
    bool ok = false;
    // ok is false when the variable is unset or not an integer; negative values are ignored, and 0
    // closes the dialog as soon as exec runs its loop.
    const int dismissMs = qEnvironmentVariableIntValue("CV5_AUTO_DISMISS_MS", &ok);
    if (ok && dismissMs >= 0)
        QTimer::singleShot(dismissMs, &dlg, &QDialog::reject);
    dlg.exec();
    return 0;
}
} // namespace

int showInfo(int key, const QString& defaultText) {
    return showMessage(kMessageInfo, key, defaultText);
}
int showError(int key, const QString& defaultText) {
    return showMessage(kMessageError, key, defaultText);
}
int showChoice(int key, const QString& defaultText) {
    return showMessage(kMessageChoice, key, defaultText);
}

// The MessageText overloads convert the UTF-16 default and forward to the key overloads.
int showInfo(const MessageText& message) {
    return showInfo(message.key, QString::fromUtf16(message.text));
}
int showError(const MessageText& message) {
    return showError(message.key, QString::fromUtf16(message.text));
}
int showChoice(const MessageText& message) {
    return showChoice(message.key, QString::fromUtf16(message.text));
}

} // namespace cv5::manager
