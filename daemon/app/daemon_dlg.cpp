/*
 * Runs the daemon's hidden main window: initialise reads settings, starts the module load and the
 * event worker through the hooks and adds the tray icon. Three timers share the icon state: the
 * first alternates the busy icons, the second loads the module once, the third ends a notice.
 * Notices go to the tray's balloons, the desktop's notification service or the daemon's own
 * balloon window, whichever is available. shutdown tears everything down once, in order, and emits
 * finished.
 */
#include "daemon/app/daemon_dlg.h"

#include "daemon/app/balloon_wnd.h"
#include "daemon/app/desktop_notices.h"
#include "daemon/app/tray.h"
#include "daemon/config/texts.h"
#include "daemon/res/daemon_icons.h"
#include "platform/osclass.h"

#include <QCloseEvent>
#include <QKeyEvent>

namespace cv5::daemon {

namespace {

constexpr int kTrayIconId = 128;

QString lookup(const DaemonHooks& hooks, const Edition& edition, int id) {
    const QString fallback = builtinText(edition, id);
    return hooks.text ? hooks.text(id, fallback) : fallback;
}

} // namespace

CCertDaemonDlg::CCertDaemonDlg(const Edition& edition, DaemonHooks hooks, std::unique_ptr<TrayBackend> tray,
                               std::uint32_t messageId)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), m_edition(edition), m_hooks(std::move(hooks)),
      m_tray(std::move(tray)), m_messageId(messageId) {
    // Never shown and never in the taskbar: a tool window that stays hidden.
    setAttribute(Qt::WA_DontShowOnScreen);
    setAttribute(Qt::WA_QuitOnClose, false);
    setObjectName(QStringLiteral("CCertDaemonDlg"));
    setWindowIcon(daemonIcon(kIconNormal));

    // While busy, onTimer1 swaps the two busy icons every 350 ms; the single-shot 200 ms timer
    // loads the module once after initialise starts it; the 5000 ms timer ends the notice period
    // through onTimer3.
    m_timer1.setInterval(350);
    connect(&m_timer1, &QTimer::timeout, this, &CCertDaemonDlg::onTimer1);
    m_timer2.setInterval(200);
    m_timer2.setSingleShot(true);
    connect(&m_timer2, &QTimer::timeout, this, [this] {
        if (m_hooks.loadModule)
            m_hooks.loadModule();
    });
    m_timer3.setInterval(5000);
    connect(&m_timer3, &QTimer::timeout, this, &CCertDaemonDlg::onTimer3);

    if (m_tray) {
        connect(m_tray.get(), &TrayBackend::doubleClicked, this, &CCertDaemonDlg::onTrayDoubleClick);
        connect(m_tray.get(), &TrayBackend::trayRestarted, this, &CCertDaemonDlg::onTrayRestarted);
    }
}

CCertDaemonDlg::~CCertDaemonDlg() {
    shutdown();
}

bool CCertDaemonDlg::initialise() {
    // Without a reader, or when reading fails, the settings fall back to fixed values.
    if (!m_hooks.readSettings || !m_hooks.readSettings(m_settings))
        m_settings = DaemonSettings::fallbackValues();

    m_caption = formatText(lookup(m_hooks, m_edition, 11003), {toQString(kProductName)});
    setWindowTitle(m_caption);

    m_timer2.start();

    if (platform::is9xFamily(platform::currentOsClass()))
        ownBalloon();

    // The event worker starts here; then the icon.
    if (m_hooks.attach)
        m_hooks.attach(*this);
    // The icon appears only when the logo is enabled and either always shown or a token is already
    // known.
    if (m_settings.showVoruvLogo && (m_settings.showAlways || (m_hooks.tokenKnown && m_hooks.tokenKnown())))
        addIcon();
    return true;
}

void CCertDaemonDlg::addIcon() {
    if (!m_tray)
        return;
    const QString tip = formatText(u"%s %s", {toQString(kProductName), lookup(m_hooks, m_edition, 11000)});
    m_tray->add(kTrayIconId, tip.left(127));
    m_iconShown = true;
}

void CCertDaemonDlg::removeIcon() {
    if (m_tray)
        m_tray->remove();
    m_iconShown = false;
}

void CCertDaemonDlg::setIconState(int state) {
    // States outside 1 to 3, or any state while the icon is hidden, are ignored and leave
    // m_iconState unchanged.
    if (!m_iconShown || state < 1 || state > 3)
        return;
    if (m_tray)
        m_tray->setIcon(state == 1 ? kIconNormal : state == 2 ? kIconBusy1 : kIconBusy2);
    m_iconState = state;
}

void CCertDaemonDlg::busyBegin() {
    m_timer1.start();
    setIconState(2);
}

void CCertDaemonDlg::busyEnd() {
    m_timer1.stop();
    setIconState(1);
}

void CCertDaemonDlg::onTimer1() {
    // Alternating 2 and 3 makes the icon blink between the two busy images.
    setIconState(m_iconState == 3 ? 2 : 3);
}

bool CCertDaemonDlg::useOwnBalloon() const {
    // The tray's balloons are used only off the 9x family and with a tray that reports it can show
    // them.
    return platform::is9xFamily(platform::currentOsClass()) || !m_tray || !m_tray->canShowBalloons();
}

CBalloonWnd* CCertDaemonDlg::ownBalloon() {
    if (!m_balloonWnd) {
        // Built once, on first use, with the hooks' language or 1033 when there is no hook.
        const int languageId = m_hooks.languageId ? m_hooks.languageId() : 1033;
        m_balloonWnd =
            std::make_unique<CBalloonWnd>(QString::fromStdString(m_edition.balloonClassName()), languageId);
    }
    return m_balloonWnd.get();
}

DesktopNotices* CCertDaemonDlg::desktopNotices() {
    if (!m_notices)
        m_notices = std::make_unique<DesktopNotices>();
    return m_notices.get();
}

void CCertDaemonDlg::setDesktopNotices(std::unique_ptr<DesktopNotices> notices) {
    m_notices = std::move(notices);
}

void CCertDaemonDlg::balloon(const QString& text, int seconds) {
    // Nothing is shown while the icon is hidden or messages are switched off.
    if (!m_iconShown || !m_settings.showMsg)
        return;
    const QString shown = text.left(255);
    if (useOwnBalloon()) {
        // Desktops without a tray's balloons show notices through their notification service; our
        // own note only where there is none (and on the 9x family, which never has one).
        DesktopNotices* notices =
            platform::is9xFamily(platform::currentOsClass()) ? nullptr : desktopNotices();
        if (notices && notices->available()) {
            // Our own note is hidden first so it does not stay up beside the desktop notice.
            if (m_balloonWnd)
                m_balloonWnd->show(QString(), 0);
            notices->show(m_caption, shown, seconds * 1000, daemonIcon(kIconNormal).pixmap(32).toImage());
            return;
        }
        ownBalloon()->show(shown, seconds);
        return;
    }
    // A tray that went away meanwhile may have left our own note up.
    if (m_balloonWnd)
        m_balloonWnd->show(QString(), 0);
    // An empty balloon always goes first, so an empty text sends only that.
    m_tray->showBalloon(QString(), seconds * 1000);
    if (!shown.isEmpty())
        m_tray->showBalloon(shown, seconds * 1000);
}

void CCertDaemonDlg::startManagerProgram() {
    if (!m_hooks.installPath)
        return;
    QString path = m_hooks.installPath();
    if (path.isEmpty())
        return;
    if (!path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('\\')))
        path += QLatin1Char('/');
    if (m_settings.execMgrName.isEmpty() || !m_settings.execMgrIfDblClick)
        return;
    if (m_hooks.startProgram)
        m_hooks.startProgram(path + m_settings.execMgrName);
}

void CCertDaemonDlg::onTrayDoubleClick() {
    if (m_settings.execMgrIfDblClick)
        startManagerProgram();
}

void CCertDaemonDlg::onTrayRestarted() {
    // The desktop's tray came back: the icon returns with the caption as its tip, whatever it showed
    // before; the icon-shown flag stays as it was.
    if (!m_settings.showVoruvLogo || !m_tray || m_shutDown)
        return;
    m_tray->add(kTrayIconId, m_caption.left(255));
}

int CCertDaemonDlg::timerInterval(int id) const {
    switch (id) {
    case 1:
        return m_timer1.interval();
    case 2:
        return m_timer2.interval();
    case 3:
        return m_timer3.interval();
    default:
        return 0;
    }
}

void CCertDaemonDlg::startTimer3() {
    m_timer3.start();
}

void CCertDaemonDlg::onTimer3() {
    // Stopped at its first tick: it clears the balloon and drops the icon unless the settings keep
    // it always shown.
    m_timer3.stop();
    balloon(QString());
    if (!(m_settings.showVoruvLogo && m_settings.showAlways))
        removeIcon();
}

void CCertDaemonDlg::onInstanceMessage(std::uint64_t wParam) {
    if (wParam == kInstanceQuit) {
        shutdown();
    } else if (wParam == kInstanceHideIcon) {
        removeIcon();
        // Clearing the flag also stops onTrayRestarted from bringing the icon back.
        m_settings.showVoruvLogo = false;
    }
}

void CCertDaemonDlg::shutdown() {
    // Re-entry returns at once, so a quit message followed by the destructor tears down only once.
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    // Timers stop first so no blink or module load fires during teardown; the worker is signalled
    // and stopped before certificates are unregistered and the module unloaded.
    m_timer1.stop();
    m_timer2.stop();
    m_timer3.stop();
    if (m_hooks.signalWorkerStop)
        m_hooks.signalWorkerStop();
    if (m_hooks.stopWorker)
        m_hooks.stopWorker();
    if (m_hooks.unregisterCertificates)
        m_hooks.unregisterCertificates();
    if (m_hooks.unloadModule)
        m_hooks.unloadModule();
    if (m_hooks.clearSettingsDocument)
        m_hooks.clearSettingsDocument();
    m_settings.showVoruvLogo = false;
    removeIcon();
    m_balloonWnd.reset();
    if (m_notices)
        m_notices->show(QString(), QString(), 0);
    m_shutDown = true;
    emit finished();
}

void CCertDaemonDlg::closeEvent(QCloseEvent* event) {
    // Neither the user nor the window manager closes the daemon: only the instance message does.
    event->ignore();
}

void CCertDaemonDlg::keyPressEvent(QKeyEvent* event) {
    // Escape (cancel) and F1 (help) do nothing.
    event->accept();
}

} // namespace cv5::daemon
