// The reference for the daemon's start and idle figures: a bare Qt program that shows one tray icon
// and nothing else.

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pm(22, 22);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setBrush(Qt::blue);
    p.drawEllipse(2, 2, 18, 18);
    p.end();
    QSystemTrayIcon icon{QIcon(pm)};
    icon.setToolTip(QStringLiteral("bare tray"));
    icon.show();
    return app.exec();
}
