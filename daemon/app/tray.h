#pragma once
// The notification-area icon behind a small seam: the main window's tray rules talk to a TrayBackend;
// the program uses QtTrayBackend (QSystemTrayIcon), tests a recorder.

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

class QSystemTrayIcon;

namespace cv5::daemon {

class TrayBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayBackend() override = default;

    // NIM_ADD: shows the icon with its tip.
    virtual void add(int iconId, const QString& tip) = 0;
    // NIM_DELETE.
    virtual void remove() = 0;
    // NIM_MODIFY of the icon only.
    virtual void setIcon(int iconId) = 0;
    // NIM_MODIFY of the balloon only; an empty text takes a shown balloon away.
    virtual void showBalloon(const QString& text, int timeoutMs) = 0;
    // Whether the desktop can show this icon's balloons now (a tray is there and it shows messages).
    virtual bool canShowBalloons() const = 0;

signals:
    void doubleClicked();
    // The desktop's tray came (back): the Linux form of "TaskbarCreated".
    void trayRestarted();
};

class QtTrayBackend : public TrayBackend {
    Q_OBJECT
public:
    explicit QtTrayBackend(QObject* parent = nullptr);
    ~QtTrayBackend() override;

    void add(int iconId, const QString& tip) override;
    void remove() override;
    void setIcon(int iconId) override;
    void showBalloon(const QString& text, int timeoutMs) override;
    bool canShowBalloons() const override;

    // The icon sits in a tray now (its window was taken into the tray's).
    bool iconDocked() const;

private:
    static bool iconPossible();
    void showPendingBalloon();

    QSystemTrayIcon* m_icon = nullptr;
    class TrayManagerFilter;
    std::unique_ptr<TrayManagerFilter> m_filter;
    // A balloon asked for before the icon docked waits for it (a balloon points at its icon).
    QString m_pendingText;
    int m_pendingTimeoutMs = 0;
    QTimer* m_dockWait = nullptr;
    bool m_statusNotifier = false;
    int m_dockWaitTicks = 0;
};

} // namespace cv5::daemon
