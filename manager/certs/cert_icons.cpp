/*
 * Paints the six certificate-tree images with QPainter on a 16-unit grid and hands them out as
 * QIcons. render scales the painter by size / 16, so one set of drawing calls yields both the 16
 * and 32 pixel versions, and it picks the drawing by image index, with any unlisted index drawn as
 * the container folder. certTreeIcon keeps one icon per index in a static array, fills each one
 * with both sizes on its first request, and maps indexes outside 0 to 5 to the container image.
 */
#include "manager/certs/cert_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace cv5::manager {
namespace {

// Drawn on a 16-unit grid and rendered at 16 and 32 pixels, so they stay sharp on dense screens.
void drawDocument(QPainter& p, const QColor& paper, const QColor& lines) {
    // The outline runs from (10.5, 1.5) diagonally to (13.5, 4.5), cutting the top right corner
    // off the page.
    p.setPen(QPen(QColor(90, 90, 90), 0.8));
    p.setBrush(paper);
    QPainterPath page;
    page.moveTo(2.5, 1.5);
    page.lineTo(10.5, 1.5);
    page.lineTo(13.5, 4.5);
    page.lineTo(13.5, 14.5);
    page.lineTo(2.5, 14.5);
    page.closeSubpath();
    p.drawPath(page);
    p.setPen(QPen(lines, 1.0));
    // Three text lines across the page at y 5, 7.5 and 10.
    for (double y : {5.0, 7.5, 10.0})
        p.drawLine(QPointF(4.5, y), QPointF(11.5, y));
}

// valid false adds a red cross over the lower left of the page, which gives the
// invalid-certificate image.
void drawCertificate(QPainter& p, bool valid) {
    drawDocument(p, QColor(255, 253, 240), QColor(150, 150, 170));
    // The seal with its ribbons.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 40, 40));
    QPolygonF ribbon;
    // The ribbon is drawn before the seal, so the seal's circle covers its top end.
    ribbon << QPointF(9.5, 12) << QPointF(8.5, 15.5) << QPointF(10.5, 14.5) << QPointF(12.5, 15.5)
           << QPointF(11.5, 12);
    p.drawPolygon(ribbon);
    p.setBrush(QColor(230, 180, 30));
    p.setPen(QPen(QColor(160, 110, 0), 0.8));
    p.drawEllipse(QPointF(10.5, 11.0), 2.6, 2.6);
    if (!valid) {
        p.setPen(QPen(QColor(210, 0, 0), 2.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(1.5, 8.5), QPointF(7.5, 14.5));
        p.drawLine(QPointF(7.5, 8.5), QPointF(1.5, 14.5));
    }
}

void drawKey(QPainter& p, const QColor& metal, const QColor& edge) {
    p.setPen(QPen(edge, 1.0));
    p.setBrush(metal);
    QPainterPath key;
    key.addEllipse(QPointF(5.0, 8.0), 3.8, 3.8);
    key.addRect(QRectF(8.0, 6.8, 7.0, 2.4));
    key.addRect(QRectF(11.5, 9.0, 1.5, 2.5));
    key.addRect(QRectF(13.5, 9.0, 1.5, 2.0));
    // The ring, shaft and two teeth overlap; simplified() merges them into one outline, so no
    // inner edges show where they meet.
    p.drawPath(key.simplified());
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(4.2, 8.0), 1.3, 1.3);
}

void drawPrivateKey(QPainter& p) {
    drawKey(p, QColor(235, 190, 40), QColor(140, 100, 0));
    // A small padlock marks the private half.
    p.setPen(QPen(QColor(60, 60, 60), 1.0));
    p.setBrush(Qt::NoBrush);
    // Arc angles are in sixteenths of a degree: 0 to 180 * 16 is the upper half, the shackle above
    // the lock body drawn next.
    p.drawArc(QRectF(10.0, 0.5, 4.0, 5.0), 0, 180 * 16);
    p.setBrush(QColor(70, 70, 80));
    p.drawRect(QRectF(9.5, 3.0, 5.0, 3.5));
}

void drawContainer(QPainter& p) {
    p.setPen(QPen(QColor(120, 80, 20), 0.8));
    p.setBrush(QColor(240, 200, 110));
    QPainterPath tab;
    // The folder back with its tab; the lighter front rectangle drawn next covers its lower part.
    tab.moveTo(1.5, 3.5);
    tab.lineTo(6.0, 3.5);
    tab.lineTo(7.5, 5.0);
    tab.lineTo(14.5, 5.0);
    tab.lineTo(14.5, 13.5);
    tab.lineTo(1.5, 13.5);
    tab.closeSubpath();
    p.drawPath(tab);
    p.setBrush(QColor(250, 220, 140));
    p.drawRect(QRectF(1.5, 6.5, 13.0, 7.0));
}

QPixmap render(int image, int size) {
    // A transparent fill, so only the drawn shapes show in the tree.
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // At size 32 the scale is 2, so the page corner (13.5, 14.5) lands at (27, 29).
    p.scale(size / 16.0, size / 16.0);
    switch (image) {
    case kImageCertificate:
        drawCertificate(p, true);
        break;
    case kImagePublicKey:
        drawKey(p, QColor(120, 190, 90), QColor(40, 100, 30));
        break;
    case kImagePrivateKey:
        drawPrivateKey(p);
        break;
    case kImageData:
        drawDocument(p, Qt::white, QColor(70, 110, 200));
        break;
    case kImageCertificateInvalid:
        drawCertificate(p, false);
        break;
    default:
        drawContainer(p);
        break;
    }
    return pm;
}

} // namespace

QIcon certTreeIcon(int image) {
    // Drawn once per image: a tree of a thousand objects reuses them.
    static QIcon icons[6];
    // For example 7 or -1 becomes 5, the container.
    const int index = image >= 0 && image < 6 ? image : kImageContainer;
    // A null icon means not drawn yet; both sizes go into one icon, and Qt chooses between them by
    // the size it needs.
    if (icons[index].isNull()) {
        icons[index].addPixmap(render(index, 16));
        icons[index].addPixmap(render(index, 32));
    }
    return icons[index];
}

} // namespace cv5::manager
