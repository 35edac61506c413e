// The daemon's own message box: centred on the screen whatever its owner, and never taller than the
// screen (a long text scrolls, every line reachable).
#include "daemon/app/daemon_message.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace cv5::daemon;

namespace {

TEST(DaemonMessageBox, CentredOnTheScreenAndInsideIt) {
    // The available geometry leaves out panels and docks, so a box that fits inside it is neither
    // covered by them nor cut off at the screen's edge.
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // The owner is the daemon's hidden window at the top-left corner.
    QWidget owner;
    // The owner's centre is at (320, 240). A box centred on its owner would land there, and on any
    // larger screen the check below against the screen's centre would then fail.
    owner.setGeometry(0, 0, 640, 480);
    QStringList longLines;
    // 150 short lines with a non-ASCII letter make a text far taller than any screen.
    for (int i = 1; i <= 150; ++i)
        longLines << QStringLiteral("Zeile %1 eines sehr langen \u00fcbersetzten Hinweises.").arg(i);
    struct Case {
        const char* name;
        QString text;
        MessageButtons buttons;
        bool scrolls;
    };
    // The last case has no newline at all: 40 x's, then 3000 spaces each replaced by "Wort ", for
    // 15040 characters. It must wrap and still scroll.
    const Case cases[] = {
        {"prompt",
         QStringLiteral("The user PIN has not been changed after initialized. Would you like to change "
                        "it now?"),
         MessageButtons::YesNo, false},
        {"overlong", longLines.join(QLatin1Char('\n')), MessageButtons::YesNo, true},
        {"one very long line",
         QString(40, u'x') + QString(3000, u' ').replace(QStringLiteral(" "), QStringLiteral("Wort ")),
         MessageButtons::Ok, true},
    };
    // Screenshots are written only when CV5_SCREENSHOT_DIR is set and not empty.
    const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own box, so no size or position carries over from the case before.
        DaemonMessage m;
        m.owner = &owner;
        m.caption = QStringLiteral("Certificate Register - Corvalin CV5");
        m.text = c.text;
        m.buttons = c.buttons;
        CDaemonMessageBox box(m, &owner);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        // The short wait lets the moves and resizes queued after show() settle before the frame
        // geometry is read.
        QTest::qWait(50);
        const QRect shown = box.frameGeometry();
        EXPECT_TRUE(avail.contains(shown))
            << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height();
        // Up to two pixels are allowed, one per axis, because integer centres of odd-sized
        // rectangles round down.
        EXPECT_LE((shown.center() - avail.center()).manhattanLength(), 2);
        // Every line can be reached: the text is whole, and what does not fit scrolls.
        auto* text = box.textArea()->widget();
        ASSERT_NE(text, nullptr);
        // The whole text must reach the label unchanged, not cut short or elided, so every line
        // exists to scroll to.
        EXPECT_EQ(static_cast<QLabel*>(text)->text(), c.text);
        QScrollBar* bar = box.textArea()->verticalScrollBar();
        // A maximum above zero means the content is taller than the viewport. The short prompt
        // must not scroll and both long texts must.
        EXPECT_EQ(bar->maximum() > 0, c.scrolls);
        if (!c.scrolls)
            EXPECT_GE(box.textArea()->viewport()->height(), text->height());
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            // Spaces in the case name become underscores, e.g.
            // "daemon_prompt_one_very_long_line.png".
            box.grab().save(dir +
                            QStringLiteral("/daemon_prompt_%1.png")
                                .arg(QString::fromUtf8(c.name).replace(QLatin1Char(' '), QLatin1Char('_'))));
        }
    }
}

TEST(DaemonMessageBox, EscapeAnswersNoToAQuestionAndOkOtherwise) {
    // Escape must pick the safe answer for each button set: No for Yes/No, Ok for Ok alone.
    for (const auto& [buttons, expected] : {std::pair{MessageButtons::YesNo, MessageAnswer::No},
                                            std::pair{MessageButtons::Ok, MessageAnswer::Ok}}) {
        DaemonMessage m;
        m.text = QStringLiteral("?");
        m.buttons = buttons;
        // A null owner is accepted here as well.
        CDaemonMessageBox box(m, nullptr);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        QTest::keyClick(&box, Qt::Key_Escape);
        // result() holds the dialog's int code, so the expected answer is cast before comparing.
        EXPECT_EQ(box.result(), static_cast<int>(expected));
    }
}

} // namespace
