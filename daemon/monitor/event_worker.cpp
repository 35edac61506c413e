/*
 * Runs a CWorkerThread whose loop sleeps on the queue's events and hands each queued object event
 * to the watcher. start installs signalStop as the stop hook, so a wait that is blocked returns
 * when a stop is requested.
 */
#include "daemon/monitor/event_worker.h"

#include <thread>

#include "daemon/monitor/token_watcher.h"

namespace cv5::daemon {

int CEventWorker::start() {
    return thread_.start([this](CWorkerThread& self) { run(self); }, [this] { queue_.signalStop(); });
}

void CEventWorker::stop(int timeoutMs) {
    thread_.stop(timeoutMs);
}

void CEventWorker::post(CK_SLOT_ID slot, std::uint32_t code, std::uint32_t param) {
    // While stopping, events are handled on the caller's thread so that none is queued where no
    // loop will take it.
    if (thread_.isRunning() && !thread_.stopRequested())
        queue_.push({slot, code, param});
    else
        watcher_.handleObjectEvent(slot, code, param);
}

void CEventWorker::run(CWorkerThread& self) {
    while (!self.stopRequested()) {
        // The loop waits only once the queue is drained.
        if (queue_.empty() && queue_.wait() != CEventQueue::Signal::NotEmpty)
            break;
        if (auto item = queue_.take())
            watcher_.handleObjectEvent(item->slot, item->code, item->param);
        std::this_thread::yield();
    }
}

} // namespace cv5::daemon
