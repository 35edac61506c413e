/*
 * Sends desktop notices over D-Bus to org.freedesktop.Notifications. show() issues Notify
 * asynchronously and stores the id from the reply, so the next notice replaces the previous one.
 * An empty text sends CloseNotification for that id instead. An icon travels as the "image-data"
 * hint, marshalled by the ImageData operator below.
 */
#include "daemon/app/desktop_notices.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace cv5::daemon {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The "image-data" hint: (iiibiiay) width, height, row stride, alpha, bits per sample, channels, bytes.
struct ImageData {
    QImage image;
};

QDBusArgument& operator<<(QDBusArgument& arg, const ImageData& data) {
    // Converting to RGBA8888 makes the fixed fields that follow true: alpha present, 8 bits per
    // sample, 4 channels.
    const QImage img = data.image.convertToFormat(QImage::Format_RGBA8888);
    arg.beginStructure();
    arg << img.width() << img.height() << static_cast<int>(img.bytesPerLine()) << true << 8 << 4;
    arg << QByteArray(reinterpret_cast<const char*>(img.constBits()), static_cast<int>(img.sizeInBytes()));
    arg.endStructure();
    return arg;
}

// Extraction is required for registering the type with D-Bus, but it does nothing here.
const QDBusArgument& operator>>(const QDBusArgument& arg, ImageData&) {
    return arg; // only ever sent
}

} // namespace

} // namespace cv5::daemon

Q_DECLARE_METATYPE(cv5::daemon::ImageData)

namespace cv5::daemon {

DesktopNotices::DesktopNotices(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus) {
    qDBusRegisterMetaType<ImageData>();
}

bool DesktopNotices::available() const {
    if (!m_bus.isConnected() || !m_bus.interface())
        return false;
    const QDBusReply<bool> reply = m_bus.interface()->isServiceRegistered(kService);
    return reply.isValid() && reply.value();
}

void DesktopNotices::show(const QString& caption, const QString& text, int timeoutMs, const QImage& icon) {
    if (text.isEmpty()) {
        // With no notice shown yet (id 0) there is nothing to close.
        if (m_lastId != 0) {
            QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                                QStringLiteral("CloseNotification"));
            close << m_lastId;
            m_bus.send(close);
        }
        return;
    }
    QVariantMap hints;
    if (!icon.isNull())
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(ImageData{icon}));
    QDBusMessage notify =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Notify's arguments: app name, the id to replace (0 for a new notice), app icon, summary,
    // body, actions, hints, timeout.
    notify << caption << m_lastId << QString() << caption << text << QStringList() << hints << timeoutMs;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        // A failed call keeps the old id; a show() sent before the reply arrives still carries the
        // previous id.
        if (!reply.isError())
            m_lastId = reply.value();
        w->deleteLater();
    });
}

} // namespace cv5::daemon
