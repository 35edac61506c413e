/*
 * Tests the balloon window and the tray icon pixmaps. For the window it checks the outline
 * polygon, the size taken from the text's font metrics, the place near the screen's bottom-right
 * corner, focus-less showing, hiding by a left click, by empty text or when the countdown ends,
 * and that a second text line is drawn whole. saveShot writes a grab only when CV5_SCREENSHOT_DIR
 * is set, so the screenshots are optional.
 */
#include "daemon/app/balloon_wnd.h"
#include "daemon/res/daemon_icons.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

using cv5::daemon::CBalloonWnd;

namespace {

// Every window here is built with this string; the daemon tests expect the same string as the
// class name of the voruv edition's own balloon window.
const QString kId = QStringLiteral("BALLOON{0DA2708E-5114-41b5-80D8-719B76E078FB}");

// With the variable unset or empty nothing is written, so no test needs a writable directory.
void saveShot(QWidget& w, const QString& name) {
    const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // mkpath also succeeds when the directory already exists; the result of save is not checked,
    // so a failed write does not fail a test.
    QDir().mkpath(dir);
    w.grab().save(dir + QLatin1Char('/') + name);
}

// The checked indices go clockwise from the left edge, and each corner takes 5 pixels off both of
// its edges: the top edge ends at (95,0) and the right edge runs from (100,5) to (100,25). The
// last point repeats the first, which closes the polygon.
TEST(BalloonWnd, OutlineHas25PointsAndClosesOnItself) {
    const QPolygon p = CBalloonWnd::outline(100, 30);
    ASSERT_EQ(p.size(), 25);
    EXPECT_EQ(p.first(), QPoint(0, 5));
    EXPECT_EQ(p.last(), QPoint(0, 5));
    EXPECT_EQ(p[6], QPoint(95, 0));
    EXPECT_EQ(p[11], QPoint(100, 5));
    EXPECT_EQ(p[12], QPoint(100, 25));
    EXPECT_EQ(p[17], QPoint(95, 30));
    EXPECT_EQ(p[18], QPoint(5, 30));
    EXPECT_EQ(p[23], QPoint(0, 25));
    // Corners are cut, the middle of each edge is inside.
    const QRegion r(p, Qt::WindingFill);
    EXPECT_FALSE(r.contains(QPoint(0, 0)));
    EXPECT_FALSE(r.contains(QPoint(99, 29)));
    EXPECT_TRUE(r.contains(QPoint(50, 1)));
    EXPECT_TRUE(r.contains(QPoint(1, 15)));
}

// measure adds a fixed padding: width = widest line's advance + 30 and height = number of lines ×
// fm.height() + 10, so two lines give 2 × height + 10.
TEST(BalloonWnd, SizeFromTheWidestAndTallestLine) {
    CBalloonWnd w(kId);
    const QFontMetrics fm(w.normalFont());
    const QString one = QStringLiteral("USBKey is inserted!");
    const QSize s1 = w.measure(one);
    EXPECT_EQ(s1.width(), fm.horizontalAdvance(one) + 30);
    EXPECT_EQ(s1.height(), fm.height() + 10);
    // Two lines: as wide as the wider, and tall enough for both.
    const QString two = QStringLiteral("USBKey is inserted!\nThe certificate expires in 3 days.");
    const QSize s2 = w.measure(two);
    EXPECT_EQ(s2.height(), 2 * fm.height() + 10);
    EXPECT_EQ(s2.width(), fm.horizontalAdvance(QStringLiteral("The certificate expires in 3 days.")) + 30);
}

TEST(BalloonWnd, ShownAtTheAnchorWithoutFocusAndHiddenByClickOrEmptyText) {
    CBalloonWnd w(kId);
    EXPECT_FALSE(w.isVisible());
    // These are checked before the first show, so they are set in the constructor.
    EXPECT_TRUE(w.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    w.show(QStringLiteral("USBKey is removed!"), 10);
    ASSERT_TRUE(w.isVisible());
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    const QSize size = w.measure(QStringLiteral("USBKey is removed!"));
    // The right edge sits 70 px left of the screen's right edge and the bottom 35 px above its
    // bottom edge. For example, on a 1920×1080 screen a 150×25 balloon goes to (1700, 1020).
    EXPECT_EQ(w.geometry(),
              QRect(QPoint(screen.width() - 70 - size.width(), screen.height() - 35 - size.height()), size));
    EXPECT_FALSE(w.mask().isEmpty());
    // The mask follows the outline, so the cut corner pixel (0,0) is outside it.
    EXPECT_FALSE(w.mask().contains(QPoint(0, 0)));
    saveShot(w, QStringLiteral("daemon_balloon_one_line.png"));

    // Only the left button hides the balloon; a right click leaves it shown.
    QTest::mouseClick(&w, Qt::RightButton);
    EXPECT_TRUE(w.isVisible());
    QTest::mouseClick(&w, Qt::LeftButton);
    EXPECT_FALSE(w.isVisible());

    // The second line is drawn whole: the rows below the first line hold ink as dark as the first's.
    w.show(QStringLiteral("USBKey is inserted!\nThe certificate \"Demo User\" expires in 3 days."), 10);
    EXPECT_TRUE(w.isVisible());
    const QImage shot = w.grab().toImage();
    const int lineHeight = QFontMetrics(w.normalFont()).height();
    // Counts rows in [top, bottom) that have a pixel with gray below 100 between x 16 and width −
    // 6, which leaves out the side margins. The break counts each row once.
    auto inkRows = [&shot](int top, int bottom) {
        int rows = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 16; x < shot.width() - 6; ++x)
                if (qGray(shot.pixel(x, y)) < 100) {
                    ++rows;
                    break;
                }
        return rows;
    };
    // The first line is taken to begin at y 5 and the second one lineHeight lower; more than 3
    // dark rows in the second band means its text was not clipped.
    EXPECT_GT(inkRows(5, 5 + lineHeight), 3);
    EXPECT_GT(inkRows(5 + lineHeight, 5 + 2 * lineHeight), 3) << "the second line is cut off";
    saveShot(w, QStringLiteral("daemon_balloon_two_lines.png"));
    w.show(QString(), 10);
    EXPECT_FALSE(w.isVisible());
}

TEST(BalloonWnd, CountdownHidesAfterItsSeconds) {
    CBalloonWnd w(kId);
    // A 2-second countdown: after 1.2 s one whole second remains and the window is still shown; by
    // 2.2 s it has hidden itself.
    w.show(QStringLiteral("x"), 2);
    QTest::qWait(1200);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.remainingSeconds(), 1);
    QTest::qWait(1000);
    EXPECT_FALSE(w.isVisible());
}

// Id 128 is the normal icon and 129 and 130 are the two busy frames. At both tray sizes the frames
// must differ from each other, and the normal icon's centre must not be transparent.
TEST(DaemonIcons, ThreeDistinctIconsAtTraySizes) {
    for (int size : {16, 22}) {
        const QImage normal = cv5::daemon::daemonIconPixmap(128, size).toImage();
        const QImage busy1 = cv5::daemon::daemonIconPixmap(129, size).toImage();
        const QImage busy2 = cv5::daemon::daemonIconPixmap(130, size).toImage();
        EXPECT_EQ(normal.size(), QSize(size, size));
        EXPECT_NE(normal, busy1);
        EXPECT_NE(busy1, busy2);
        EXPECT_NE(normal.pixelColor(size / 2, size / 2).alpha(), 0);
    }
    const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        // One sheet: each icon at 16, 22 and 48 pixels.
        QImage sheet(3 * 100, 60, QImage::Format_ARGB32);
        sheet.fill(QColor(0xEF, 0xEF, 0xEF));
        QPainter p(&sheet);
        int x = 4;
        for (int id : {128, 129, 130}) {
            p.drawPixmap(x, 20, cv5::daemon::daemonIconPixmap(id, 16));
            p.drawPixmap(x + 20, 17, cv5::daemon::daemonIconPixmap(id, 22));
            p.drawPixmap(x + 46, 6, cv5::daemon::daemonIconPixmap(id, 48));
            x += 100;
        }
        // The painter is ended before the image it draws on is saved.
        p.end();
        QDir().mkpath(dir);
        sheet.save(dir + QStringLiteral("/daemon_icons.png"));
    }
}

} // namespace
