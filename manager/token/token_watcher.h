// Background thread that polls the module for slot events and turns them into token insertion and removal.
// It never touches widgets: it writes the token state and emits signals, which the main window connects
// with Qt::QueuedConnection so that the tree is rebuilt on the UI thread.
#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace cv5::manager {
class CTokenWatcher : public QObject {
    Q_OBJECT
public:
    explicit CTokenWatcher(QObject* parent = nullptr);
    ~CTokenWatcher() override;

    // Starts the thread; false when it already runs or the module is not bound.
    bool start();
    // Asks the thread to end; it notices within one pass.
    void requestStop();
    // Requests the stop and waits for the thread to end.
    void stopAndWait();
    bool isRunning() const { return running_.load(); }

    static constexpr int kPollIntervalMs = 500;
    // Events handled in one pass at most, before the watcher looks at a stop request and waits again.
    static constexpr int kMaxEventsPerPass = 256;

signals:
    // Emitted from the watcher thread after the token state was updated: once per pass, for the last
    // insertion or removal that the pass handled.
    void tokenInserted(CK_SLOT_ID slot);
    void tokenRemoved(CK_SLOT_ID slot);
    // Emitted once when the watcher starts, so that the start page is shown.
    void startPageRequested();

private:
    // What one pass over the pending events found.
    struct PassOutcome {
        enum Kind { Nothing, Inserted, Removed } last = Nothing;
        CK_SLOT_ID slot = 0;
        std::vector<CK_SLOT_ID> inserted;
    };

    void refreshRecord(CK_SLOT_ID slot);
    void run();
    bool stopRequested();
    void handleEvent(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, PassOutcome& outcome);
    void insertion(CK_SLOT_ID slot, PassOutcome& outcome);
    void removal(CK_SLOT_ID slot, PassOutcome& outcome);
    void report(const PassOutcome& outcome);

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> running_{false};
};

} // namespace cv5::manager
