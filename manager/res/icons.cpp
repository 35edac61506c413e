/*
 * Draws the manager's pictures with QPainter instead of loading image files. Each draw helper
 * paints in a square of side s and gives every coordinate as a fraction of s, so one shape serves
 * any size. managerIcon picks a helper by resource number and paints on a transparent square
 * pixmap, and managerBitmap composes fixed-size bitmaps from the same helpers. Numbers without a
 * case give a transparent icon or a null bitmap.
 */
#include "manager/res/icons.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace cv5::manager {
namespace {
const QColor kBlue(0x1f, 0x4e, 0x8c);
const QColor kLightBlue(0x6f, 0xa8, 0xdc);
const QColor kGold(0xe0, 0xa8, 0x20);
const QColor kRed(0xc6, 0x28, 0x28);
const QColor kGreen(0x2e, 0x8b, 0x57);

QPixmap blank(int w, int h) {
    QPixmap pm(w, h);
    // The transparent start means an icon number with no case comes back fully transparent, and
    // the corners around round shapes stay see-through.
    pm.fill(Qt::transparent);
    return pm;
}

// A USB token: a rounded body with a connector.
void drawToken(QPainter& p, qreal s) {
    p.setPen(QPen(kBlue.darker(), s / 16));
    p.setBrush(kBlue);
    // The body covers x 0.08 to 0.70 of s, and the grey connector starts exactly at 0.70, so the
    // two touch.
    p.drawRoundedRect(QRectF(s * 0.08, s * 0.30, s * 0.62, s * 0.40), s * 0.10, s * 0.10);
    p.setBrush(QColor(0xc0, 0xc0, 0xc0));
    p.drawRect(QRectF(s * 0.70, s * 0.38, s * 0.24, s * 0.24));
    p.setBrush(kGold);
    p.setPen(Qt::NoPen);
    // Drawn last, without an outline, on the body's left part.
    p.drawEllipse(QRectF(s * 0.18, s * 0.42, s * 0.16, s * 0.16));
}

void drawKey(QPainter& p, qreal s, const QColor& c) {
    p.setPen(QPen(c.darker(), s / 14));
    p.setBrush(c);
    // Bow first, then the shaft and one bit below it; the white dot drawn last makes the hole.
    p.drawEllipse(QRectF(s * 0.08, s * 0.30, s * 0.36, s * 0.36));
    p.drawRect(QRectF(s * 0.42, s * 0.43, s * 0.50, s * 0.11));
    p.drawRect(QRectF(s * 0.74, s * 0.54, s * 0.09, s * 0.16));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(s * 0.18, s * 0.40, s * 0.12, s * 0.12));
}

void drawCertificate(QPainter& p, qreal s) {
    p.setPen(QPen(Qt::darkGray, s / 16));
    p.setBrush(QColor(0xfb, 0xf8, 0xee));
    p.drawRect(QRectF(s * 0.10, s * 0.12, s * 0.80, s * 0.60));
    p.setPen(QPen(kBlue, s / 16));
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(s * 0.22, s * (0.26 + 0.12 * i)), QPointF(s * 0.62, s * (0.26 + 0.12 * i)));
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    p.drawEllipse(QRectF(s * 0.58, s * 0.52, s * 0.26, s * 0.26));
    // The ribbon's top edge at 0.74 lies inside the seal, which ends at 0.78, so the ribbon hangs
    // from the seal.
    p.drawPolygon(
        QPolygonF({QPointF(s * 0.62, s * 0.74), QPointF(s * 0.66, s * 0.95), QPointF(s * 0.71, s * 0.78),
                   QPointF(s * 0.76, s * 0.95), QPointF(s * 0.80, s * 0.74)}));
}

void drawGear(QPainter& p, qreal s) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x60, 0x60, 0x70));
    // Moves the origin to the centre so each tooth is drawn at the same place and then rotated; 8
    // teeth at 45 degrees make a full turn.
    p.translate(s / 2, s / 2);
    for (int i = 0; i < 8; ++i) {
        p.drawRect(QRectF(-s * 0.07, -s * 0.46, s * 0.14, s * 0.20));
        p.rotate(45);
    }
    p.drawEllipse(QPointF(0, 0), s * 0.32, s * 0.32);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(0, 0), s * 0.12, s * 0.12);
    // Resets the painter's whole transform, not only this translation, so a caller must not rely
    // on an earlier translate surviving this call; managerIcon applies none.
    p.resetTransform();
}

void drawRoundSign(QPainter& p, qreal s, const QColor& c, const QString& glyph) {
    p.setPen(QPen(c.darker(), s / 16));
    p.setBrush(c);
    p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
    QFont f(QStringLiteral("Tahoma"));
    f.setBold(true);
    // Glyph height is 62 percent of s, with a floor of 6 pixels. Size 16 gives int(9.92) = 9, and
    // size 8 gives 4, which is raised to 6.
    f.setPixelSize(qMax(6, int(s * 0.62)));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, glyph);
}

void drawPin(QPainter& p, qreal s) {
    p.setPen(QPen(Qt::darkGray, s / 16));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(s * 0.06, s * 0.28, s * 0.88, s * 0.44), s * 0.08, s * 0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    for (int i = 0; i < 4; ++i)
        p.drawEllipse(QRectF(s * (0.16 + 0.19 * i), s * 0.43, s * 0.13, s * 0.13));
}
} // namespace

QPixmap managerIcon(int resourceId, int size) {
    QPixmap pm = blank(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    switch (resourceId) {
    // The application and token numbers share one picture.
    case 128:
    case 168:
        drawToken(p, s);
        break;
    case 163:
        drawRoundSign(p, s, kLightBlue, QStringLiteral("i"));
        break;
    case 164:
        drawCertificate(p, s);
        break;
    case 165:
        drawGear(p, s);
        break;
    case 166:
        drawKey(p, s, kGold);
        break;
    case 167:
        drawRoundSign(p, s, kGreen, QStringLiteral("\u2713"));
        break;
    case 169:
        drawPin(p, s);
        break;
    case 181:
        drawRoundSign(p, s, kRed, QStringLiteral("\u00d7"));
        break;
    case 183:
        drawRoundSign(p, s, kBlue, QStringLiteral("i"));
        break;
    default:
        break;
    }
    return pm;
}

QPixmap managerBitmap(int resourceId) {
    switch (resourceId) {
    // The gradient fills the whole pixmap, so no fill is needed first. The token is drawn 46
    // pixels high at (12, 4), and the text starts at x 70, clear of it.
    case 160: {
        QPixmap pm(550, 55);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, 550, 0);
        g.setColorAt(0, kBlue);
        g.setColorAt(1, kLightBlue);
        p.fillRect(pm.rect(), g);
        p.translate(12, 4);
        drawToken(p, 46);
        p.resetTransform();
        QFont f(QStringLiteral("Tahoma"));
        f.setBold(true);
        f.setPixelSize(22);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(70, 0, 470, 55), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Corvalin CV5"));
        return pm;
    }
    case 143: {
        QPixmap pm(550, 5);
        QPainter p(&pm);
        // Vertical gradient over the 5-pixel height, darkening toward the bottom.
        QLinearGradient g(0, 0, 0, 5);
        g.setColorAt(0, kGold);
        g.setColorAt(1, kGold.darker(140));
        p.fillRect(pm.rect(), g);
        return pm;
    }
    case 188: {
        QPixmap pm(300, 180);
        pm.fill(Qt::white);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // drawToken and drawCertificate draw relative to the current origin, so each picture gets
        // its own translate, with a reset between them.
        p.translate(20, 10);
        drawToken(p, 160);
        p.resetTransform();
        p.translate(170, 40);
        drawCertificate(p, 110);
        return pm;
    }
    default:
        // Unknown numbers give a null pixmap, unlike managerIcon's transparent one.
        return {};
    }
}

} // namespace cv5::manager
