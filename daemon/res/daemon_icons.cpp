#include "daemon/res/daemon_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace cv5::daemon {

namespace {

// A USB token seen from above (body, plug, key-ring hole) with a certificate seal; the busy frames
// add an orange activity arc whose gap sits on opposite sides in the two frames.
void drawIcon(QPainter& p, int resourceId, qreal s) {
    p.setRenderHint(QPainter::Antialiasing, true);
    const qreal u = s / 16.0; // drawn on a 16-unit grid

    // Plug (metal), left.
    p.setPen(QPen(QColor(0x50, 0x50, 0x58), 0.8 * u));
    p.setBrush(QColor(0xC8, 0xCC, 0xD4));
    p.drawRect(QRectF(0.5 * u, 5.5 * u, 3.5 * u, 5 * u));

    // Body: rounded, deep blue.
    QPainterPath body;
    body.addRoundedRect(QRectF(3.5 * u, 3 * u, 12 * u, 10 * u), 2.5 * u, 2.5 * u);
    p.setPen(QPen(QColor(0x10, 0x24, 0x5A), 0.9 * u));
    p.setBrush(QColor(0x1E, 0x4F, 0xB4));
    p.drawPath(body);

    // Certificate seal: gold disc with a white tick.
    const QPointF c(10.2 * u, 8 * u);
    p.setPen(QPen(QColor(0x8A, 0x5A, 0x00), 0.7 * u));
    p.setBrush(QColor(0xFF, 0xC8, 0x2E));
    p.drawEllipse(c, 3.3 * u, 3.3 * u);
    QPen tick(Qt::white, 1.4 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(tick);
    p.setBrush(Qt::NoBrush);
    QPolygonF check;
    check << QPointF(c.x() - 1.6 * u, c.y()) << QPointF(c.x() - 0.4 * u, c.y() + 1.3 * u)
          << QPointF(c.x() + 1.8 * u, c.y() - 1.4 * u);
    p.drawPolyline(check);

    if (resourceId == kIconBusy1 || resourceId == kIconBusy2) {
        // Activity: a thick orange ring segment around the seal; the frames differ by half a turn.
        QPen arc(QColor(0xFF, 0x6A, 0x00), 1.6 * u, Qt::SolidLine, Qt::RoundCap);
        p.setPen(arc);
        const QRectF r(c.x() - 4.6 * u, c.y() - 4.6 * u, 9.2 * u, 9.2 * u);
        const int start = resourceId == kIconBusy1 ? 90 : 270;
        p.drawArc(r, start * 16, 180 * 16);
        // A dot at the arc's leading end makes the direction visible at 16 px.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xFF, 0xFF, 0xFF));
        const QPointF dot =
            resourceId == kIconBusy1 ? QPointF(c.x(), c.y() + 4.6 * u) : QPointF(c.x(), c.y() - 4.6 * u);
        p.drawEllipse(dot, 1.0 * u, 1.0 * u);
    }
}

} // namespace

QPixmap daemonIconPixmap(int resourceId, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    drawIcon(p, resourceId, size);
    return pm;
}

QIcon daemonIcon(int resourceId) {
    // Drawn once per id: the busy animation swaps icons every 350 ms.
    static QIcon cache[3];
    const int index = resourceId == kIconBusy1 ? 1 : resourceId == kIconBusy2 ? 2 : 0;
    if (cache[index].isNull()) {
        for (int size : {16, 22, 24, 32, 48})
            cache[index].addPixmap(daemonIconPixmap(resourceId, size));
    }
    return cache[index];
}

} // namespace cv5::daemon
