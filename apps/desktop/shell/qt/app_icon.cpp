/*
 * Paints the icon from shapes once for each size, so small sizes are not shrunk from a large
 * bitmap.
 */
#include "shell/qt/app_icon.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>

namespace kestavon::desktop::qt {
namespace {

QPixmap draw(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The divisor is a double: for 16 the scale is 0.25, where integer division would give 0.
    p.scale(size / 64.0, size / 64.0);  // drawn on the favicon's 64 × 64 grid
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x05, 0x06, 0x0a));
    p.drawRoundedRect(QRectF(0, 0, 64, 64), 12, 12);
    // Centres the screen: with its outline it spans 44 × 32 units, scaled to 49.5 × 36, leaving
    // 7.25 at each side and 14 above and below.
    p.translate(7.25, 14);
    p.scale(1.125, 1.125);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x55, 0x60, 0x6d), 2.5));
    p.drawRoundedRect(QRectF(1.25, 1.25, 41.5, 29.5), 5.5, 5.5);
    p.setPen(Qt::NoPen);
    const struct {
        double x, height;
        QColor colour;
    } bars[] = {{9.5, 8, QColor(0x55, 0x60, 0x6d)}, {19, 13, QColor(0x2f, 0x8b, 0x83)}, {28.5, 18, QColor(0x35, 0xe6, 0xd0)}};
    for (const auto& bar : bars) {
        p.setBrush(bar.colour);
        // All bars stand on y = 25; the height 18 starts at 7.
        p.drawRoundedRect(QRectF(bar.x, 25 - bar.height, 6, bar.height), 1.2, 1.2);
    }
    return pixmap;
}

}  // namespace

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256}) icon.addPixmap(draw(size));
    return icon;
}

}  // namespace kestavon::desktop::qt
