#include "daemon/app/balloon_wnd.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QTimerEvent>

namespace cv5::daemon {

namespace {

const QColor kFill(255, 255, 225);

QString cjkFace() {
    const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString& preferred :
         {QStringLiteral("SimSun"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei"),
          QStringLiteral("AR PL UMing CN")}) {
        if (families.contains(preferred))
            return preferred;
    }
    return families.isEmpty() ? QString() : families.first();
}

// Under Wayland a window has no say in its place, and a tooltip needs a parent window the note has
// not: it becomes a small tool window wherever the compositor puts it.
bool placedByCompositor() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

} // namespace

CBalloonWnd::CBalloonWnd(const QString& className, int languageId)
    : QWidget(nullptr, (placedByCompositor() ? Qt::Tool : Qt::ToolTip) | Qt::FramelessWindowHint |
                           Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      m_className(className) {
    setObjectName(m_className);
    setWindowTitle(m_className);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setAutoFillBackground(false);

    // "MS Sans Serif" at a height of 12 pixels: a Sans face here; a CJK face for Simplified Chinese.
    QString face = QStringLiteral("Sans Serif");
    if (languageId == 2052) {
        const QString cjk = cjkFace();
        if (!cjk.isEmpty())
            face = cjk;
    }
    m_font = QFont(face);
    m_font.setStyleHint(QFont::SansSerif, QFont::PreferQuality);
    m_font.setPixelSize(12);
    m_font.setWeight(QFont::Normal);
    m_boldFont = m_font;
    m_boldFont.setWeight(QFont::Bold);

    setGeometry(0, 0, 5, 5);
}

CBalloonWnd::~CBalloonWnd() = default;

QPolygon CBalloonWnd::outline(int w, int h) {
    QPolygon p;
    p << QPoint(0, 5) << QPoint(1, 4) << QPoint(1, 3) << QPoint(3, 1) << QPoint(4, 1) << QPoint(5, 0)
      << QPoint(w - 5, 0) << QPoint(w - 4, 1) << QPoint(w - 3, 1) << QPoint(w - 1, 3) << QPoint(w - 1, 4)
      << QPoint(w, 5) << QPoint(w, h - 5) << QPoint(w - 1, h - 4) << QPoint(w - 1, h - 3)
      << QPoint(w - 3, h - 1) << QPoint(w - 4, h - 1) << QPoint(w - 5, h) << QPoint(5, h) << QPoint(4, h - 1)
      << QPoint(3, h - 1) << QPoint(1, h - 3) << QPoint(1, h - 4) << QPoint(0, h - 5) << QPoint(0, 5);
    return p;
}

QSize CBalloonWnd::measure(const QString& text) const {
    // As wide as the widest line and as tall as all lines together: every line of a notice is seen
    // (this window serves every desktop without a tray).
    const QFontMetrics fm(m_font);
    int widest = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines)
        widest = std::max(widest, fm.horizontalAdvance(line));
    return QSize(widest + 15 + 15, fm.height() * static_cast<int>(lines.size()) + 5 + 5);
}

void CBalloonWnd::show(const QString& text, int seconds) {
    if (text.isEmpty()) {
        hide();
        m_tick.stop();
        return;
    }
    m_text = text;
    m_seconds = seconds;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize screenSize = screen ? screen->geometry().size() : QSize(1024, 768);
    const QPoint anchor(screenSize.width() - 70, screenSize.height() - 35);
    const QSize size = measure(text);

    hide();
    if (placedByCompositor())
        resize(size);
    else
        setGeometry(QRect(anchor - QPoint(size.width(), size.height()), size));
    setMask(QRegion(outline(size.width(), size.height()), Qt::WindingFill));
    QWidget::show();
    update();
    // The countdown ticks only while a note is up, so an idle daemon has no timer running.
    m_tick.start(1000, this);
}

void CBalloonWnd::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setBrush(kFill);
    p.setPen(QPen(Qt::black, 1));
    // The outline's far edge lies on x = w, y = h: draw within the widget by one pixel less.
    QPolygon shape = outline(width() - 1, height() - 1);
    p.drawPolygon(shape, Qt::WindingFill);
    p.setFont(m_font);
    p.setPen(Qt::black);
    p.setBackgroundMode(Qt::TransparentMode);
    const QRect textRect = rect().translated(15, 5);
    p.drawText(textRect, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, m_text);
}

void CBalloonWnd::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        hide();
        m_tick.stop();
    }
}

void CBalloonWnd::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_tick.timerId())
        return QWidget::timerEvent(event);
    if (--m_seconds <= 0) {
        m_seconds = 0;
        hide();
        m_tick.stop();
    }
}

} // namespace cv5::daemon
