// A notification service of our own on a private session bus: records what is asked of it.
#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QVariantMap>

// One Notify or CloseNotification call as the service saw it.
struct NoticeCall {
    QString method;
    QString summary;
    QString body;
    uint replacesId = 0;
    int timeoutMs = 0;
    bool hasImage = false;
    uint id = 0;
};

class RecordingNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QList<NoticeCall> calls;

public slots:
    uint Notify(const QString&, uint replacesId, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int timeoutMs) {
        const uint id = replacesId != 0 ? replacesId : ++m_next;
        calls.append({QStringLiteral("Notify"), summary, body, replacesId, timeoutMs,
                      hints.contains(QStringLiteral("image-data")), id});
        return id;
    }
    void CloseNotification(uint id) {
        NoticeCall call;
        call.method = QStringLiteral("CloseNotification");
        call.id = id;
        calls.append(call);
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }

private:
    uint m_next = 40;
};

// A private message bus for one test: `dbus-daemon --session` forked, ended with the fixture.
class PrivateBus {
public:
    PrivateBus() {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return;
        QProcess p;
        p.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--print-address=1"),
                 QStringLiteral("--print-pid=1"), QStringLiteral("--fork"), QStringLiteral("--nosyslog")});
        if (!p.waitForFinished(5000) || p.exitCode() != 0)
            return;
        const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'));
        if (lines.size() < 2)
            return;
        address = lines[0].trimmed();
        m_pid = lines[1].trimmed().toLongLong();
    }
    ~PrivateBus() {
        for (const QString& name : m_names)
            QDBusConnection::disconnectFromBus(name);
        if (m_pid > 0)
            QProcess::execute(QStringLiteral("kill"), {QString::number(m_pid)});
    }
    bool ok() const { return !address.isEmpty() && m_pid > 0; }

    // A connection of its own (the service and the daemon each have one, as two processes would).
    QDBusConnection connect(const QString& name) {
        m_names << name;
        return QDBusConnection::connectToBus(address, name);
    }

    QString address;

private:
    qint64 m_pid = 0;
    QStringList m_names;
};
