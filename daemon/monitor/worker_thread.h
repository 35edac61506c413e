// A small thread wrapper, used for the token event thread and for the event worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace cv5::daemon {

class CWorkerThread {
public:
    using Procedure = std::function<void(CWorkerThread&)>;

    CWorkerThread() = default;
    // Stops with a limit of 100000 ms.
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // Begins a thread that runs proc once; proc loops while !stopRequested(). 0 on success, 1 when the
    // thread cannot begin (or one still runs). wake, when given, is called by stop() to end a blocking
    // wait of proc (it must be safe to call from any thread).
    int start(Procedure proc, std::function<void()> wake = {});

    // Asks the thread to stop and waits until it has left, at most timeoutMs (-1: no limit). A thread
    // cannot be killed safely here, so after the limit the wait goes on until it leaves; the result
    // then is false. True when no thread was running or it left in time.
    bool stop(int timeoutMs);

    bool stopRequested() const { return stopRequested_.load(); }
    bool isRunning() const { return running_.load(); }
    int exitCode() const { return exitCode_.load(); }

    // Sleeps up to d, returning at once (true) when a stop is requested.
    bool waitForStop(std::chrono::milliseconds d);

private:
    std::thread thread_;
    std::function<void()> wake_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> exitCode_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
};

} // namespace cv5::daemon
