#pragma once
// Notices through the desktop's notification service (org.freedesktop.Notifications on the session bus):
// the form a notice takes on desktops without a tray, or with one that shows no messages.

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QString>

namespace cv5::daemon {

class DesktopNotices : public QObject {
    Q_OBJECT
public:
    // `bus` is the session bus the program runs on; tests pass a private one.
    explicit DesktopNotices(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                            QObject* parent = nullptr);

    // A notification service is on the bus now.
    bool available() const;

    // Shows the notice, in place of the one shown before; an empty text takes that one away. Never
    // waits for the service: the id it gives comes back later.
    void show(const QString& caption, const QString& text, int timeoutMs, const QImage& icon = QImage());

    // The id the service gave the last notice (0 before it answered).
    uint lastId() const { return m_lastId; }

private:
    QDBusConnection m_bus;
    uint m_lastId = 0;
};

} // namespace cv5::daemon
