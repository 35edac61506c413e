/*
 * Shows the daemon's message boxes, or passes each message to a handler installed by
 * setMessageHandler instead. showDaemonMessage first logs the message's kind and key when
 * CV5_MESSAGE_LOG names a file. It then builds a CDaemonMessageBox, runs it modally and turns its
 * result into a MessageAnswer. The box sizes itself to its text within the primary screen, scrolls
 * text that would not fit, and centres itself again once shown. Escape and the optional
 * auto-dismiss timer both end the box with the same answer: OK, or No for a Yes/No question.
 */
#include "daemon/app/daemon_message.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace cv5::daemon {

namespace {

// A function-local static, so the handler exists before any caller uses it; an empty std::function
// means no test handler is installed.
MessageHandler& handler() {
    static MessageHandler h;
    return h;
}

const char* kindName(MessageKind kind) {
    switch (kind) {
    case MessageKind::Information:
        return "information";
    case MessageKind::Warning:
        return "warning";
    case MessageKind::Error:
        return "error";
    }
    // Reached only for a value outside the enumeration, which is then logged as information.
    return "information";
}

// Appends one line per message and never its text, so the log does not depend on the language or
// the wording.
void logMessage(const DaemonMessage& m) {
    const QString path = qEnvironmentVariable("CV5_MESSAGE_LOG");
    if (path.isEmpty())
        return;
    QFile log(path);
    if (log.open(QIODevice::Append | QIODevice::Text))
        log.write(QStringLiteral("%1 %2\n").arg(QLatin1String(kindName(m.kind))).arg(m.key).toUtf8());
}

} // namespace

void setMessageHandler(MessageHandler h) {
    handler() = std::move(h);
}

CDaemonMessageBox::CDaemonMessageBox(const DaemonMessage& m, QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("CDaemonMessageBox"));
    setWindowTitle(m.caption);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    if (m.topMost)
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
    const QStyle::StandardPixmap pixmap = m.kind == MessageKind::Error     ? QStyle::SP_MessageBoxCritical
                                          : m.kind == MessageKind::Warning ? QStyle::SP_MessageBoxWarning
                                                                           : QStyle::SP_MessageBoxInformation;
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(pixmap, nullptr, this).pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    m_text = new QLabel(m.text);
    m_text->setObjectName(QStringLiteral("text"));
    // Plain text: markup characters in a message appear as written.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The text scrolls when it is taller than the screen allows: every line stays reachable.
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidget(m_text);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_text->setAutoFillBackground(false);

    auto* buttons = new QDialogButtonBox(this);
    if (m.buttons == MessageButtons::YesNo) {
        QPushButton* yes = buttons->addButton(QDialogButtonBox::Yes);
        buttons->addButton(QDialogButtonBox::No);
        yes->setDefault(true);
        // The answer Escape gives: for a question, the negative one.
        m_escapeAnswer = MessageAnswer::No;
    } else {
        buttons->addButton(QDialogButtonBox::Ok)->setDefault(true);
        m_escapeAnswer = MessageAnswer::Ok;
    }
    connect(buttons, &QDialogButtonBox::clicked, this, [this, buttons](QAbstractButton* b) {
        // Each answer is passed to done() as its enum value (Yes 6, No 7, Ok 1), so exec() returns
        // a value that maps straight back to a MessageAnswer.
        switch (buttons->standardButton(b)) {
        case QDialogButtonBox::Yes:
            done(static_cast<int>(MessageAnswer::Yes));
            break;
        case QDialogButtonBox::No:
            done(static_cast<int>(MessageAnswer::No));
            break;
        default:
            done(static_cast<int>(MessageAnswer::Ok));
            break;
        }
    });

    auto* body = new QHBoxLayout;
    body->setSpacing(12);
    body->addWidget(icon, 0, Qt::AlignTop);
    body->addWidget(m_scroll, 1);
    auto* top = new QVBoxLayout(this);
    top->addLayout(body, 1);
    top->addWidget(buttons);
    fitToScreen();
}

// Example: on a 1920-wide screen the width cap is 960, so a 300-pixel longest line gives a
// 304-pixel text column, and a 50-pixel line is raised to the 200-pixel minimum.
void CDaemonMessageBox::fitToScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // As wide as the longest line up to half the screen; as tall as the text up to what the screen
    // leaves after the frame, the buttons and a margin.
    const QFontMetrics fm(m_text->font());
    int longest = 0;
    for (const QString& line : m_text->text().split(QLatin1Char('\n')))
        longest = std::max(longest, fm.horizontalAdvance(line));
    const int textWidth = std::clamp(longest + 4, 200, std::max(200, avail.width() / 2));
    const int textHeight = m_text->heightForWidth(textWidth);
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    // The layout has to be active before sizeHint() is read, or the height of everything except
    // the text (the chrome) would be measured wrongly.
    layout()->activate();
    const int chrome = sizeHint().height() - m_scroll->sizeHint().height();
    const int frame = 40; // the window manager's title bar and borders
    // At least three text lines stay visible, even on a screen too small for the chrome.
    const int room = std::max(fm.height() * 3, avail.height() - chrome - frame);
    const bool scrolls = textHeight > room;
    // The scroll bar's width is added only when the text scrolls, so the text does not wrap again
    // under the bar.
    m_scroll->setMinimumSize(textWidth + (scrolls ? scrollBar : 0), std::min(textHeight, room));
    m_scroll->setMaximumHeight(std::min(textHeight, room));
    adjustSize();
    centre();
}

void CDaemonMessageBox::centre() {
    // Centred on the screen (the daemon's own window, the owner, is never shown).
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // move() places the frame: centre the frame (its margins are known once the box is shown).
    QRect box(QPoint(0, 0), frameGeometry().size());
    box.moveCenter(avail.center());
    move(box.topLeft());
}

void CDaemonMessageBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The layout may have settled on another size while the box was shown.
    centre();
}

void CDaemonMessageBox::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // QDialog's own Escape handling would reject with 0, which showDaemonMessage would report
        // as Closed.
        done(static_cast<int>(m_escapeAnswer));
        return;
    }
    QDialog::keyPressEvent(event);
}

MessageAnswer showDaemonMessage(const DaemonMessage& m) {
    // Logged even when a handler answers, so tests can check which messages were raised.
    logMessage(m);
    if (handler())
        return handler()(m);

    QWidget* owner = m.owner ? m.owner : QApplication::activeWindow();
    // The QPointer becomes null if the box is destroyed first, so the auto-dismiss lambda never
    // touches a deleted box.
    QPointer<CDaemonMessageBox> box = new CDaemonMessageBox(m, owner);
    // The box must outlive exec() so that it can be deleted explicitly just below.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    bool ok = false;
    const int dismissMs = qEnvironmentVariableIntValue("CV5_AUTO_DISMISS_MS", &ok);
    // An unset or unparsable variable leaves ok false; a negative value is also ignored. Zero
    // closes the box as soon as its event loop runs.
    if (ok && dismissMs >= 0) {
        QTimer::singleShot(dismissMs, box, [box, yesNo = m.buttons == MessageButtons::YesNo] {
            if (box)
                box->done(static_cast<int>(yesNo ? MessageAnswer::No : MessageAnswer::Ok));
        });
    }
    box->raise();
    box->activateWindow();
    const int result = box->exec();
    delete box.data();
    switch (static_cast<MessageAnswer>(result)) {
    case MessageAnswer::Ok:
    case MessageAnswer::Yes:
    case MessageAnswer::No:
        return static_cast<MessageAnswer>(result);
    // Any other result, such as the 0 from done(0) when a removal closes the prompt, counts as
    // Closed.
    default:
        return MessageAnswer::Closed;
    }
}

} // namespace cv5::daemon
