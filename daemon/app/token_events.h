#pragma once
// The main window's side of the token monitor: binds the module on timer 2, turns each token event
// into the daemon's reaction on the UI thread (balloons, busy icon, insertion prompt, change-PIN
// dialog, web page) and runs the monitor's part of the shutdown.

#include "daemon/app/change_pin_dlg.h"
#include "daemon/app/daemon_hooks.h"
#include "daemon/config/editions.h"
#include "pkcs11/pkcs11.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace cv5::daemon {

class CCertDaemonDlg;
class CEventWorker;
class CTokenWatcher;

class CDaemonMonitor : public QObject {
    Q_OBJECT
public:
    using TextLookup = std::function<QString(int id, const QString& fallback)>;
    CDaemonMonitor(const Edition& edition, TextLookup text);
    ~CDaemonMonitor() override;

    // Called by the window's initialisation: remembers the window and starts the event worker; false
    // when the worker could not start.
    bool attach(CCertDaemonDlg* dlg);
    // Timer 2: load, register the tokens present, start the monitor. A failure shows 11001 or 11002
    // and ends the daemon. The module's start runs on a thread of its own (another process may keep the
    // token busy for a long time); what follows it runs on the UI thread.
    void load();
    // Waits up to timeout for the module's start; true when it is not running (any more).
    bool waitForLoad(std::chrono::milliseconds timeout);

    // Shutdown steps, in the window's order.
    void stopWorker();
    void unregisterCertificates();
    void unload();

    bool anySlotKnown() const;
    CTokenWatcher& watcher() { return *m_watcher; }

    // --- seams (tests replace them)
    // Ends the daemon after a failed start (default: as the edition says).
    std::function<void()> endDaemon;
    // Starts the watcher's event thread (default: CTokenWatcher::startMonitor).
    std::function<CK_RV()> startMonitor;
    // Shows the change-PIN dialog for a slot (default: CChangePinDlg on the watcher).
    std::function<void(CK_SLOT_ID)> showPinDialog;
    // Starts the browser for an address; the pid, or 0 (default: the registry's browser, else the
    // platform's URL opener).
    std::function<pid_t(const QString& url)> startBrowser;
    // Ends a browser started for a slot (default: SIGTERM to that process alone).
    std::function<void(pid_t)> closeBrowser;
    // The pauses before each new try of an insertion whose module calls failed while the token may still
    // be in; after the last one the token waits for its next insertion.
    std::vector<std::chrono::milliseconds> insertionRetryDelays;
    // How long the shutdown waits for a module start still under way; then the daemon ends without it.
    std::chrono::milliseconds shutdownWait{2000};
    // How often a registration that could not be written is tried again.
    std::chrono::milliseconds storeRetryInterval{5000};
    bool storeRetryActive() const { return m_storeRetry.isActive(); }

public slots:
    // WM_TOKEN_EVENT, queued from the event thread.
    void onTokenEvent(quint32 slot, quint32 code, quint32 param);

private:
    QString text(int id, const QString& fallback) const;
    void loaded(CK_RV rv);
    void insertion(CK_SLOT_ID slot);
    void retryInsertionLater(CK_SLOT_ID slot);
    void retryStoreWrites();
    void removal(CK_SLOT_ID slot);
    void notice(CK_SLOT_ID slot, quint32 code, quint32 param);
    void insertionPrompt(CK_SLOT_ID slot);
    void openWebPage(CK_SLOT_ID slot);
    void closeOwnPrompts();
    void failedStart(int textId, const char* fallback);

    const Edition& m_edition;
    TextLookup m_text;
    std::unique_ptr<CTokenWatcher> m_watcher;
    std::unique_ptr<CEventWorker> m_worker;
    CCertDaemonDlg* m_dlg = nullptr;
    // Insertions waiting for another try: tries made, and the try that may run (a newer event for the
    // slot, or its removal, makes an older timer void).
    struct PendingInsertion {
        std::size_t tries = 0;
        std::uint64_t generation = 0;
    };
    std::map<CK_SLOT_ID, PendingInsertion> m_pendingInsertions;
    std::uint64_t m_generation = 0;
    QTimer m_storeRetry;
    // The module's start on its own thread.
    struct LoadState {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    std::thread m_loader;
    std::shared_ptr<LoadState> m_loadState;
    bool m_abandoned = false; // the daemon ended while the module's start still waited
    bool m_unloaded = false;
};

// The daemon ended while the module's start still waited in the module: the process must end without
// running its exit handlers (the waiting thread is still inside the module).
bool moduleStartAbandoned();

// The window's hooks that reach the monitor: attach, load, token known, stop, unregister, unload.
void connectMonitorHooks(DaemonHooks& hooks, const std::shared_ptr<CDaemonMonitor>& monitor);

} // namespace cv5::daemon
