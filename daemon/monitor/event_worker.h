// The event worker: handles object events (3 created, 4 destroyed, 5 changed) off the UI thread,
// because an object-created event waits 500 ms before it registers the certificate.
#pragma once

#include <cstdint>

#include "daemon/monitor/event_queue.h"
#include "daemon/monitor/worker_thread.h"

namespace cv5::daemon {

class CTokenWatcher;

class CEventWorker {
public:
    explicit CEventWorker(CTokenWatcher& watcher) : watcher_(watcher) {}
    ~CEventWorker() { stop(); }
    CEventWorker(const CEventWorker&) = delete;
    CEventWorker& operator=(const CEventWorker&) = delete;

    // 0, or 1 when the thread cannot begin.
    int start();
    // Sets the queue's stop event and waits for the thread (at most timeoutMs, -1 no limit).
    void stop(int timeoutMs = 100000);
    bool isRunning() const { return thread_.isRunning(); }

    // Queues the event while the worker runs; otherwise handles it at once on the calling thread.
    void post(CK_SLOT_ID slot, std::uint32_t code, std::uint32_t param);

private:
    void run(CWorkerThread& self);

    CTokenWatcher& watcher_;
    CEventQueue queue_;
    CWorkerThread thread_;
};

} // namespace cv5::daemon
