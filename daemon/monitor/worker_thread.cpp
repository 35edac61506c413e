/*
 * Runs one procedure on its own thread and lets another thread end it through a shared mutex and
 * condition variable. start resets the flags, stores the optional wake callback and launches a
 * thread. That thread sets exitCode_ to 0, clears running_ and notifies once the procedure
 * returns. stop raises stopRequested_, notifies, calls wake outside the lock, then waits for
 * running_ to drop and joins. The procedure sees the request by polling stopRequested() or by
 * sleeping in waitForStop, which wakes early because stop notifies the same variable.
 */
#include "daemon/monitor/worker_thread.h"

namespace cv5::daemon {

CWorkerThread::~CWorkerThread() {
    stop(100000);
}

int CWorkerThread::start(Procedure proc, std::function<void()> wake) {
    // A finished thread is still joinable and must be joined first: assigning a new std::thread
    // over a joinable one calls std::terminate.
    if (thread_.joinable()) {
        if (running_.load())
            return 1;
        thread_.join();
    }
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
        running_ = true;
        exitCode_ = 259; // still active
        wake_ = std::move(wake);
    }
    try {
        // proc is moved into the lambda, so the caller's copy is not shared. The lock taken after
        // proc returns makes the running_ change and the notify visible to stop's predicate
        // without a lost wakeup.
        thread_ = std::thread([this, proc = std::move(proc)] {
            proc(*this);
            std::lock_guard lock(mutex_);
            exitCode_ = 0;
            running_ = false;
            cv_.notify_all();
        });
    } catch (...) {
        running_ = false;
        return 1;
    }
    return 0;
}

bool CWorkerThread::stop(int timeoutMs) {
    if (!thread_.joinable())
        return true;
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        // The callback is copied under the lock and called after the lock is released, so a wake
        // that blocks or reaches back into this object does not run while mutex_ is held.
        wake = wake_;
        cv_.notify_all();
    }
    if (wake)
        wake();
    bool inTime = true;
    {
        std::unique_lock lock(mutex_);
        if (timeoutMs < 0)
            cv_.wait(lock, [this] { return !running_.load(); });
        else
            inTime =
                cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !running_.load(); });
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach(); // stopped from its own procedure
        return inTime;
    }
    // Even when the timed wait ran out (inTime false), join still blocks until the procedure
    // returns; only the return value reports the overrun.
    thread_.join();
    return inTime;
}

bool CWorkerThread::waitForStop(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, d, [this] { return stopRequested_.load(); });
}

} // namespace cv5::daemon
