/*
 * Connects the token monitor to the hidden main window. CDaemonMonitor owns a CTokenWatcher and a
 * CEventWorker. It loads the module on a separate thread, then returns to its own thread through
 * queued calls to start monitoring. Each token event from the watcher is routed to one of four
 * paths: insertion (with timed retries), removal, a notice, or the worker. Insertion and removal
 * drive the window's icon, balloons and prompts, and the browser started for a token. Shutdown
 * needs its steps in this order: stopWorker, unregisterCertificates, then unload. This order lets
 * a load that is still running be abandoned.
 */
#include "daemon/app/token_events.h"

#include "daemon/app/daemon_dlg.h"
#include "daemon/app/daemon_message.h"
#include "daemon/config/texts.h"
#include "daemon/monitor/event_worker.h"
#include "daemon/monitor/token_event.h"
#include "daemon/monitor/token_watcher.h"
#include "platform/instance.h"
#include "platform/osclass.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell.h"

#include <QApplication>
#include <QDialog>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace cv5::daemon {

namespace {

constexpr const char* kBrowserKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
// Registry strings are read into a buffer of this many bytes; a longer value is not read.
constexpr std::uint32_t kValueBytes = 260;

// The browser an administrator may name in the registry (as the App Paths entry); empty when none.
QString registryBrowser() {
    platform::RegistryKey key;
    if (key.open(kBrowserKey, platform::RegistryKey::Access::Read) != platform::kErrorSuccess)
        return {};
    // The value's size is asked first; a value longer than kValueBytes gives no browser at all.
    std::uint32_t size = 0;
    std::uint32_t type = 0;
    if (key.queryValue("", &type, nullptr, &size) != platform::kErrorSuccess || size > kValueBytes)
        return {};
    const auto value = key.queryString("");
    return value ? QString::fromStdU16String(*value) : QString();
}

// A process's start time (clock ticks after boot, /proc/<pid>/stat field 22): it survives the exec chain
// of an opener (xdg-open execs the browser) but not the reuse of the pid by another program.
unsigned long long startTimeOf(pid_t pid) {
    // The search is for the last ')' because the command name in field 2 may itself contain spaces
    // or parentheses. Skipping ") " puts the stream at field 3. An unreadable file gives 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            return std::stoull(field);
    return 0;
}

// The start times of the browsers started, so a pid reused by another program is never signalled.
std::map<pid_t, unsigned long long>& startedBrowsers() {
    // Only browsers whose start time could be read are entered here, so a browser with none
    // recorded is never closed.
    static std::map<pid_t, unsigned long long> started;
    return started;
}

} // namespace

CDaemonMonitor::CDaemonMonitor(const Edition& edition, TextLookup text)
    : m_edition(edition), m_text(std::move(text)), m_watcher(std::make_unique<CTokenWatcher>()),
      m_worker(std::make_unique<CEventWorker>(*m_watcher)) {
    using namespace std::chrono_literals;
    // Queued, so token events are handled on this object's thread and never on the thread that
    // emits them.
    connect(m_watcher.get(), &CTokenWatcher::tokenEvent, this, &CDaemonMonitor::onTokenEvent,
            Qt::QueuedConnection);
    // Example: a slot whose insertion keeps failing is tried again after 250 ms, 500 ms, 1 s, 2 s
    // and 4 s. A sixth failure drops it.
    insertionRetryDelays = {250ms, 500ms, 1s, 2s, 4s};
    connect(&m_storeRetry, &QTimer::timeout, this, &CDaemonMonitor::retryStoreWrites);
    connect(
        m_watcher.get(), &CTokenWatcher::registrationRetryNeeded, this,
        [this] {
            // A timer that is already running is not restarted, and no retries start after
            // shutdown.
            if (!m_storeRetry.isActive() && !(m_dlg && m_dlg->isShutDown())) {
                m_storeRetry.setInterval(storeRetryInterval);
                m_storeRetry.start();
            }
        },
        Qt::QueuedConnection);

    endDaemon = [this] {
        // A BroadcastQuit edition ends through the instance message kInstanceQuit (1); other
        // editions shut this window down directly.
        if (m_edition.failedStartEnd == FailedStartEnd::BroadcastQuit)
            platform::broadcastMessage(m_edition.instanceMessageName(), kInstanceQuit, 0);
        else if (m_dlg)
            m_dlg->shutdown();
    };
    startMonitor = [this] { return m_watcher->startMonitor(); };
    showPinDialog = [this](CK_SLOT_ID slot) {
        CChangePinDlg pin(m_edition, slot, pinCallsFor(*m_watcher), m_text);
        pin.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        pin.exec();
    };
    startBrowser = [](const QString& url) -> pid_t {
        // An address that reads as an option is refused, whichever program would get it.
        if (url.startsWith(QLatin1Char('-')))
            return 0;
        const QString browser = registryBrowser();
        const platform::StartResult started =
            browser.isEmpty() ? platform::openUrl(url.toStdString())
                              : platform::startDetached(browser.toStdString(), {url.toStdString()});
        if (!started)
            return 0;
        if (const unsigned long long t = startTimeOf(started.pid))
            startedBrowsers()[started.pid] = t;
        return started.pid;
    };
    closeBrowser = [](pid_t pid) {
        auto it = startedBrowsers().find(pid);
        if (it == startedBrowsers().end())
            return;
        const unsigned long long started = it->second;
        startedBrowsers().erase(it);
        // The process is signalled only if the pid still has the start time recorded for it, so a
        // pid reused by another program is left alone.
        if (startTimeOf(pid) == started)
            platform::terminateProcess(pid, std::chrono::milliseconds(0));
    };
}

namespace {
// An atomic, because it is read through moduleStartAbandoned.
std::atomic<bool> g_startAbandoned{false};
} // namespace

bool moduleStartAbandoned() {
    return g_startAbandoned;
}

CDaemonMonitor::~CDaemonMonitor() {
    // Waits for a load still in progress before the watcher it uses is stopped and unloaded.
    if (m_loader.joinable())
        m_loader.join();
    m_worker->stop();
    m_watcher->unload();
}

QString CDaemonMonitor::text(int id, const QString& fallback) const {
    return m_text ? m_text(id, fallback) : fallback;
}

bool CDaemonMonitor::attach(CCertDaemonDlg* dlg) {
    m_dlg = dlg;
    return m_worker->start() == 0;
}

bool CDaemonMonitor::anySlotKnown() const {
    return m_watcher->anySlotKnown();
}

void CDaemonMonitor::failedStart(int textId, const char* fallback) {
    DaemonMessage m;
    m.caption = m_dlg ? m_dlg->caption() : QString();
    // The language lookup falls back to the edition's built-in text, or to the literal when the
    // edition has none.
    m.text = text(textId, builtinText(m_edition, textId).isEmpty() ? QString::fromUtf8(fallback)
                                                                   : builtinText(m_edition, textId));
    m.kind = MessageKind::Error;
    m.key = textId;
    m.topMost = true;
    showDaemonMessage(m);
    if (endDaemon)
        endDaemon();
}

void CDaemonMonitor::load() {
    // Runs only once: a second call while loading, or after loading, does nothing.
    if (m_loadState)
        return;
    // The state is shared with the thread, so waitForLoad can wait on it even while loaded() has
    // not run yet.
    auto state = std::make_shared<LoadState>();
    m_loadState = state;
    m_loader = std::thread([this, state] {
        const CK_RV rv = m_watcher->load();
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
        }
        state->done.notify_all();
        // loaded() runs on this object's thread, after the loader thread has finished its work.
        QMetaObject::invokeMethod(
            this, [this, rv] { loaded(rv); }, Qt::QueuedConnection);
    });
}

bool CDaemonMonitor::waitForLoad(std::chrono::milliseconds timeout) {
    // Returns true when no load was started, false when the timeout passed first, and otherwise
    // true after joining the thread.
    if (!m_loadState)
        return true;
    std::unique_lock lock(m_loadState->mutex);
    if (!m_loadState->done.wait_for(lock, timeout, [this] { return m_loadState->finished; }))
        return false;
    lock.unlock();
    if (m_loader.joinable())
        m_loader.join();
    return true;
}

void CDaemonMonitor::loaded(CK_RV rv) {
    if (m_loader.joinable())
        m_loader.join();
    // If the window shut down while the module loaded, the load's registrations are undone once,
    // and m_unloaded keeps unload from repeating this.
    if (m_dlg && m_dlg->isShutDown()) {
        // Ended while the start waited: what the start registered goes again.
        if (!m_unloaded) {
            m_watcher->unregisterAllSlots();
            m_watcher->unload();
            CTokenWatcher::purge();
            m_unloaded = true;
        }
        return;
    }
    if (rv != CKR_OK) {
        failedStart(11001, "Failed to load PKCS#11 library, please check your installation");
        return;
    }
    // The startMonitor hook, when set, takes the place of the watcher's own call.
    if ((startMonitor ? startMonitor() : m_watcher->startMonitor()) != CKR_OK) {
        failedStart(11002, "Can not start USBKey monitor, the certificate register works unperfectly");
        return;
    }
    // Tokens present at start are registered, without balloon or prompts.
    if (m_dlg && m_watcher->anySlotKnown() && m_dlg->settings().showVoruvLogo)
        m_dlg->addIcon();
}

void CDaemonMonitor::stopWorker() {
    m_storeRetry.stop();
    m_pendingInsertions.clear();
    m_worker->stop(-1);
}

void CDaemonMonitor::retryStoreWrites() {
    // Stops after shutdown, or as soon as retryFailedRegistrations reports true.
    if ((m_dlg && m_dlg->isShutDown()) || m_watcher->retryFailedRegistrations())
        m_storeRetry.stop();
}

void CDaemonMonitor::unregisterCertificates() {
    // The module's start may wait for the token (another process holding it): the daemon still ends
    // promptly, purging its "MY" entries without the module.
    if (!waitForLoad(shutdownWait)) {
        m_abandoned = true;
        g_startAbandoned = true;
        CTokenWatcher::purge();
        return;
    }
    m_watcher->unregisterAllSlots();
    CTokenWatcher::purge();
}

void CDaemonMonitor::unload() {
    if (m_abandoned)
        return;
    m_watcher->unload();
    m_unloaded = true;
}

void CDaemonMonitor::onTokenEvent(quint32 slot, quint32 code, quint32 param) {
    if (!m_dlg || m_dlg->isShutDown())
        return;
    // The same event code and parameter always give the same route; notice() works the action out
    // again from them.
    const TokenEventAction action = tokenEventAction(code, param);
    switch (action.route) {
    case TokenEventRoute::Insertion:
        // A new insertion event starts the tries afresh.
        m_pendingInsertions.erase(slot);
        insertion(slot);
        break;
    case TokenEventRoute::Removal:
        removal(slot);
        break;
    case TokenEventRoute::ObjectEvent:
        m_worker->post(slot, code, param);
        break;
    case TokenEventRoute::Notice:
        notice(slot, code, param);
        break;
    case TokenEventRoute::Ignored:
        break;
    }
}

void CDaemonMonitor::notice(CK_SLOT_ID slot, quint32 code, quint32 param) {
    const TokenEventAction a = tokenEventAction(code, param);
    auto busy = [this, &a] {
        if (a.busy == BusyChange::On)
            m_dlg->busyBegin();
        else if (a.busy == BusyChange::Off)
            m_dlg->busyEnd();
    };
    auto show = [this, &a] {
        if (a.noticeTextId == 0)
            return;
        QString shown = text(a.noticeTextId, QString::fromUtf8(tokenEventDefaultText(a.noticeTextId)));
        if (a.kindTextId != 0)
            shown = formatText(shown,
                               {text(a.kindTextId, QString::fromUtf8(tokenEventDefaultText(a.kindTextId)))});
        m_dlg->balloon(shown, 10);
    };
    // Some notices show their balloon before the busy state changes, others after; the action
    // decides which.
    if (a.noticeBeforeBusy) {
        show();
        busy();
    } else {
        busy();
        show();
    }
    if (a.unregisterCertificates)
        m_watcher->unregisterSlotCertificates(slot);
}

void CDaemonMonitor::insertion(CK_SLOT_ID slot) {
    const InsertionOutcome outcome = m_watcher->insertSlot(slot);
    // Only a failed call is retried; other outcomes except Known end the insertion quietly.
    if (outcome == InsertionOutcome::CallFailed) {
        retryInsertionLater(slot);
        return;
    }
    m_pendingInsertions.erase(slot);
    if (outcome != InsertionOutcome::Known)
        return;
    // A registration that waits for a store that could not be written gets its chance now too.
    if (m_watcher->hasFailedRegistrations())
        retryStoreWrites();
    // Stops the timer started when the last token was removed, since a token is present again.
    m_dlg->stopTimer3();
    if (!m_dlg->iconShown() && m_dlg->settings().showVoruvLogo)
        m_dlg->addIcon();
    m_dlg->balloon(text(10000, QString::fromUtf8(tokenEventDefaultText(10000))), 10);
    insertionPrompt(slot);
    // The prompt is modal, so a removal or a shutdown can happen while it is open; the web page is
    // then not opened.
    if (m_dlg->isShutDown() || !m_watcher->isSlotKnown(slot))
        return;
    if (m_dlg->settings().visitUrl)
        openWebPage(slot);
}

void CDaemonMonitor::retryInsertionLater(CK_SLOT_ID slot) {
    PendingInsertion& pending = m_pendingInsertions[slot];
    // The fifth retry is the last: when tries reaches the number of delays, the slot is dropped.
    if (pending.tries >= insertionRetryDelays.size()) {
        m_pendingInsertions.erase(slot);
        return;
    }
    // Each scheduled retry gets a new generation; an older timer whose generation no longer
    // matches does nothing.
    const std::uint64_t generation = ++m_generation;
    pending.generation = generation;
    QTimer::singleShot(insertionRetryDelays[pending.tries++], this, [this, slot, generation] {
        const auto it = m_pendingInsertions.find(slot);
        if (it == m_pendingInsertions.end() || it->second.generation != generation || !m_dlg ||
            m_dlg->isShutDown())
            return;
        insertion(slot);
    });
}

void CDaemonMonitor::insertionPrompt(CK_SLOT_ID slot) {
    const DaemonSettings& s = m_dlg->settings();
    // A certUpdateNote below 0 turns off the expiry check.
    const bool pinDefault = s.noteIfDefault && m_watcher->isUserPinToBeChanged(slot);
    const bool expiring =
        s.certUpdateNote >= 0 && m_watcher->anyCertificateExpiringWithin(slot, s.certUpdateNote);
    if (!pinDefault && !expiring)
        return;

    DaemonMessage m;
    m.owner = m_dlg;
    m.caption = m_dlg->caption();
    m.kind = MessageKind::Information;
    m.topMost = true;
    const QString expiryText = text(10019, builtinText(m_edition, 10019));
    QString pinText;
    if (pinDefault) {
        if (s.noteNotCancel) {
            pinText = text(10020, builtinText(m_edition, 10020));
            m.key = 10020;
        } else {
            pinText = text(10021, toQString(m_edition.pinNotChanged.text));
            m.buttons = MessageButtons::YesNo;
            m.key = 10021;
        }
    } else {
        m.key = 10019;
    }
    // Example: with a default PIN and an expiring certificate, the text is the expiry text, a line
    // break, then the PIN text. The key stays 10020 or 10021.
    m.text = expiring && pinDefault ? expiryText + QStringLiteral("\r\n") + pinText
             : pinDefault           ? pinText
                                    : expiryText;

    const MessageAnswer answer = showDaemonMessage(m);
    if (m_dlg->isShutDown() || !pinDefault)
        return;
    // The PIN dialog opens on Yes, or on OK from the box without a cancel button. Closed, for a
    // prompt closed by a removal, never opens it.
    if (answer != MessageAnswer::Yes && !(answer == MessageAnswer::Ok && s.noteNotCancel))
        return;
    if (showPinDialog)
        showPinDialog(slot);
    // The PIN dialog is modal as well, so the shutdown check is made again.
    if (m_dlg->isShutDown())
        return;
    if (m_edition.startsManagerAfterPinDialog)
        m_dlg->startManagerProgram();
}

void CDaemonMonitor::removal(CK_SLOT_ID slot) {
    m_pendingInsertions.erase(slot);
    // A removal of a slot that is not known is ignored, apart from dropping its pending retries.
    if (!m_watcher->isSlotKnown(slot))
        return;
    closeOwnPrompts();
    m_dlg->balloon(text(10001, QString::fromUtf8(tokenEventDefaultText(10001))), 10);
    const pid_t browser = m_watcher->handleRemoval(slot);
    if (browser > 0 && m_dlg->settings().closeWebpageIfRemoved && closeBrowser)
        closeBrowser(browser);
    // Timer 3 starts and the busy state ends only once the last known token has gone.
    if (!m_watcher->anySlotKnown()) {
        m_dlg->startTimer3();
        m_dlg->busyEnd();
    }
}

void CDaemonMonitor::closeOwnPrompts() {
    const QString caption = m_dlg->caption();
    // A prompt is closed only if its title is the window's caption and its parent chain reaches
    // this window. done(0) makes showDaemonMessage return Closed.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog || dialog->windowTitle() != caption)
            continue;
        bool owned = false;
        for (QWidget* p = dialog->parentWidget(); p && !owned; p = p->parentWidget())
            owned = p == m_dlg;
        if (!owned)
            continue;
        dialog->done(0);
        dialog->close();
    }
}

void CDaemonMonitor::openWebPage(CK_SLOT_ID slot) {
    const auto http = readProductString(m_edition, "http");
    // A product value of 6 bytes or fewer, or one that starts with a null character, opens no
    // page.
    if (!http || http->size <= 6 || http->text.isEmpty() || http->text.at(0) == QChar(0))
        return;
    // At most one browser per slot: a slot that already has one gets no second.
    if (m_watcher->browserProcess(slot) != 0)
        return;
    const pid_t pid = startBrowser ? startBrowser(http->text) : 0;
    if (pid > 0)
        m_watcher->setBrowserProcess(slot, pid);
}

void connectMonitorHooks(DaemonHooks& hooks, const std::shared_ptr<CDaemonMonitor>& monitor) {
    // attach here ignores whether the worker started; makeProgramHooks replaces it with one that
    // checks.
    hooks.attach = [monitor](CCertDaemonDlg& dlg) { monitor->attach(&dlg); };
    hooks.loadModule = [monitor] { monitor->load(); };
    hooks.tokenKnown = [monitor] { return monitor->anySlotKnown(); };
    hooks.stopWorker = [monitor] { monitor->stopWorker(); };
    hooks.unregisterCertificates = [monitor] { monitor->unregisterCertificates(); };
    hooks.unloadModule = [monitor] { monitor->unload(); };
}

} // namespace cv5::daemon
