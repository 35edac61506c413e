#include "daemon/app/tray.h"

#include "daemon/res/daemon_icons.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <utility>

#include <xcb/xcb.h>

namespace cv5::daemon {

// Watches the X server for a new system tray: a tray that starts announces itself with a MANAGER client
// message for the selection _NET_SYSTEM_TRAY_S<screen> on the root window. Qt re-embeds its icon by
// itself; we learn of it here to apply the daemon's own rule (the tip becomes the window caption).
class QtTrayBackend::TrayManagerFilter : public QAbstractNativeEventFilter {
public:
    explicit TrayManagerFilter(QtTrayBackend* owner) : m_owner(owner) {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection())
            return;
        xcb_connection_t* c = x11->connection();
        m_manager = atom(c, "MANAGER");
        // Any screen's tray selection will do: the daemon lives on the default screen.
        m_traySelection = atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(defaultScreen(c)));
        m_valid = m_manager != XCB_ATOM_NONE && m_traySelection != XCB_ATOM_NONE;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (!m_valid || eventType != "xcb_generic_event_t")
            return false;
        const auto* ev = static_cast<const xcb_generic_event_t*>(message);
        if ((ev->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* cm = static_cast<const xcb_client_message_event_t*>(message);
        if (cm->type == m_manager && cm->format == 32 && cm->data.data32[1] == m_traySelection) {
            // Let Qt's own tray tracker see the event first, then tell the daemon; once more a little
            // later, for a tray that announced itself before it was ready to take icons.
            QMetaObject::invokeMethod(m_owner, &QtTrayBackend::trayRestarted, Qt::QueuedConnection);
            QTimer::singleShot(1500, m_owner, &QtTrayBackend::trayRestarted);
        }
        return false;
    }

private:
    static xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
        xcb_intern_atom_cookie_t cookie =
            xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str());
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
        if (!reply)
            return XCB_ATOM_NONE;
        const xcb_atom_t a = reply->atom;
        free(reply);
        return a;
    }
    static int defaultScreen(xcb_connection_t*) {
        const QByteArray display = qgetenv("DISPLAY");
        const int dot = display.lastIndexOf('.');
        const int colon = display.lastIndexOf(':');
        return dot > colon && colon >= 0 ? display.mid(dot + 1).toInt() : 0;
    }

    QtTrayBackend* m_owner;
    xcb_atom_t m_manager = XCB_ATOM_NONE;
    xcb_atom_t m_traySelection = XCB_ATOM_NONE;
    bool m_valid = false;
};

namespace {

// How long a balloon waits for its icon to dock, in ticks of 50 ms; then it is shown wherever Qt puts it.
constexpr int kDockWaitTicks = 60;

const QString kStatusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

} // namespace

QtTrayBackend::QtTrayBackend(QObject* parent) : TrayBackend(parent) {
    m_dockWait = new QTimer(this);
    m_dockWait->setInterval(50);
    connect(m_dockWait, &QTimer::timeout, this, [this] {
        // One tick after docking, so that Qt has taken the icon's new place.
        const bool docked = iconDocked();
        if ((docked && m_dockWaitTicks < 0) || ++m_dockWaitTicks > kDockWaitTicks)
            showPendingBalloon();
        else if (docked)
            m_dockWaitTicks = -1;
    });
    // A StatusNotifier tray (KDE, XFCE and others) is reached over the session bus; Qt gives its "activate"
    // (a single click there) as the double click of the XEmbed tray's icon.
    QDBusConnection bus = QDBusConnection::sessionBus();
    m_statusNotifier = bus.isConnected() && bus.interface() &&
                       bus.interface()->isServiceRegistered(kStatusNotifierWatcher).value();
    m_icon = new QSystemTrayIcon(this);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick ||
            (m_statusNotifier && reason == QSystemTrayIcon::Trigger))
            emit doubleClicked();
    });
    if (bus.isConnected()) {
        // The StatusNotifier tray restarted: the daemon's rule for a new tray applies (the tip becomes the
        // caption), as with a new XEmbed tray.
        auto* watcher = new QDBusServiceWatcher(kStatusNotifierWatcher, bus,
                                                QDBusServiceWatcher::WatchForRegistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
            if (m_statusNotifier)
                emit trayRestarted();
        });
    }
    m_filter = std::make_unique<TrayManagerFilter>(this);
    QCoreApplication::instance()->installNativeEventFilter(m_filter.get());
}

QtTrayBackend::~QtTrayBackend() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(m_filter.get());
}

bool QtTrayBackend::iconPossible() {
    // Qt looks for an XEmbed tray only on X11 (and warns elsewhere that it cannot); on other platforms
    // an icon needs a StatusNotifier tray on the session bus.
    return QGuiApplication::platformName() == QLatin1String("xcb") ||
           QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayBackend::add(int iconId, const QString& tip) {
    m_icon->setIcon(daemonIcon(iconId));
    m_icon->setToolTip(tip);
    if (!iconPossible())
        return;
    // Added again (a new tray): a fresh icon window docks into the tray that is there now.
    if (m_icon->isVisible())
        m_icon->hide();
    m_icon->show();
}

void QtTrayBackend::remove() {
    m_dockWait->stop();
    m_pendingText.clear();
    m_icon->hide();
}

void QtTrayBackend::setIcon(int iconId) {
    m_icon->setIcon(daemonIcon(iconId));
}

void QtTrayBackend::showBalloon(const QString& text, int timeoutMs) {
    if (text.isEmpty() || iconDocked()) {
        m_dockWait->stop();
        m_pendingText.clear();
        // An empty title and message hides a balloon already shown and shows nothing.
        m_icon->showMessage(QString(), text, QSystemTrayIcon::NoIcon, timeoutMs);
        return;
    }
    // The icon was just added and has no place yet: shown now, the balloon would point at the corner
    // of the screen.
    m_pendingText = text;
    m_pendingTimeoutMs = timeoutMs;
    m_dockWaitTicks = 0;
    m_dockWait->start();
}

void QtTrayBackend::showPendingBalloon() {
    m_dockWait->stop();
    const QString text = std::exchange(m_pendingText, QString());
    if (!text.isEmpty() && m_icon->isVisible())
        m_icon->showMessage(QString(), text, QSystemTrayIcon::NoIcon, m_pendingTimeoutMs);
}

bool QtTrayBackend::iconDocked() const {
    if (!m_icon->isVisible())
        return false;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return true; // no X: nothing to wait for
    // The icon's own window is Qt's tray widget. It has its place once the tray has taken it in (its
    // parent is no longer the root window) and Qt knows where that is (the balloon points at the place
    // Qt gives): the server's position of the window and Qt's agree.
    const QRect place = m_icon->geometry();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") != 0 || !w->internalWinId())
            continue;
        xcb_connection_t* c = x11->connection();
        const auto window = static_cast<xcb_window_t>(w->internalWinId());
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree)
            return false;
        const xcb_window_t root = tree->root;
        const bool embedded = tree->parent != root;
        free(tree);
        if (!embedded)
            return false;
        xcb_translate_coordinates_reply_t* at =
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
        if (!at)
            return false;
        const QPoint onScreen(at->dst_x, at->dst_y);
        free(at);
        return place.isValid() && place.topLeft() == onScreen;
    }
    return place.isValid() && !place.topLeft().isNull();
}

bool QtTrayBackend::canShowBalloons() const {
    return QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages();
}

} // namespace cv5::daemon
