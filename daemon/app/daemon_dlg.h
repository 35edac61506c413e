#pragma once
// The daemon's hidden main window: never shown, no taskbar entry, cannot be closed by the user. It owns
// the timers, the tray icon and its balloons, and reacts to the instance message.

#include "daemon/app/daemon_hooks.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

namespace cv5::daemon {

class CBalloonWnd;
class DesktopNotices;
class TrayBackend;

inline constexpr int kInstanceQuit = 1;
inline constexpr int kInstanceHideIcon = 3;

class CCertDaemonDlg : public QWidget {
    Q_OBJECT
public:
    CCertDaemonDlg(const Edition& edition, DaemonHooks hooks, std::unique_ptr<TrayBackend> tray,
                   std::uint32_t messageId);
    ~CCertDaemonDlg() override;

    // The window's initialisation; false when it cannot be created.
    bool initialise();

    const QString& caption() const { return m_caption; }
    const DaemonSettings& settings() const { return m_settings; }
    // Set by "-s" or by the settings (show_voruv_logo off).
    bool silentStart() const { return !m_settings.showVoruvLogo; }

    // Tray (all no-ops for a failed shell call).
    void addIcon();
    void removeIcon();
    void setIconState(int state);
    void busyBegin();
    void busyEnd();
    void balloon(const QString& text, int seconds = 10);
    void startManagerProgram();
    bool iconShown() const { return m_iconShown; }
    int iconState() const { return m_iconState; }

    // Timer 3: 5 s after the last token went away.
    void startTimer3();
    void stopTimer3() { m_timer3.stop(); }
    bool timer3Active() const { return m_timer3.isActive(); }
    bool timer1Active() const { return m_timer1.isActive(); }
    // The intervals of timers 1 (busy animation), 2 (module load, one shot) and 3 (icon after the last
    // removal), in milliseconds; 0 for another id.
    int timerInterval(int id) const;

    // The instance message (wParam 1 quit, 3 hide the icon; others ignored).
    void onInstanceMessage(std::uint64_t wParam);
    // The orderly shutdown; runs once, later requests while it runs are ignored.
    void shutdown();
    bool isShutDown() const { return m_shutDown; }

    TrayBackend* tray() const { return m_tray.get(); }
    CBalloonWnd* balloonWindow() const { return m_balloonWnd.get(); }
    // Where the desktop's notification service is reached; the session bus unless set.
    void setDesktopNotices(std::unique_ptr<DesktopNotices> notices);

signals:
    // The window is gone: the application's loop ends.
    void finished();

public slots:
    void onTimer1();
    void onTimer3();
    void onTrayDoubleClick();
    void onTrayRestarted();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool useOwnBalloon() const;
    CBalloonWnd* ownBalloon();
    DesktopNotices* desktopNotices();

    const Edition& m_edition;
    DaemonHooks m_hooks;
    std::unique_ptr<TrayBackend> m_tray;
    std::uint32_t m_messageId;
    QString m_caption;
    DaemonSettings m_settings;
    bool m_iconShown = false;
    int m_iconState = 1;
    QTimer m_timer1;
    QTimer m_timer2;
    QTimer m_timer3;
    std::unique_ptr<CBalloonWnd> m_balloonWnd;
    std::unique_ptr<DesktopNotices> m_notices;
    bool m_shuttingDown = false;
    bool m_shutDown = false;
};

} // namespace cv5::daemon
