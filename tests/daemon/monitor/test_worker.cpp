// The thread wrapper and the event queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/monitor/event_queue.h"
#include "daemon/monitor/worker_thread.h"

using namespace cv5::daemon;
using namespace std::chrono_literals;

// start returns 0 when it launches the body and 1 while a thread is still running. Waiting for two
// loops proves the body really ran before isRunning is checked, and a stop after the thread has
// ended still returns true.
TEST(WorkerThread, RunsUntilStoppedAndReportsItsState) {
    CWorkerThread t;
    std::atomic<int> loops{0};
    ASSERT_EQ(t.start([&](CWorkerThread& self) {
        while (!self.stopRequested()) {
            ++loops;
            self.waitForStop(5ms);
        }
    }),
              0);
    EXPECT_EQ(t.start([](CWorkerThread&) {}), 1); // one thread at a time
    while (loops < 2)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(t.isRunning());
    EXPECT_TRUE(t.stop(-1));
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(t.exitCode(), 0);
    EXPECT_TRUE(t.stop(100)); // nothing left to stop
}

TEST(WorkerThread, StopEndsALongWaitAtOnce) {
    CWorkerThread t;
    // stop must wake the 60 s waitForStop, so it returns well under 1 s rather than at its 5000 ms
    // limit.
    ASSERT_EQ(t.start([](CWorkerThread& self) { self.waitForStop(60s); }), 0);
    std::this_thread::sleep_for(20ms);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(t.stop(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST(WorkerThread, WakeHookEndsABlockingWait) {
    CEventQueue q;
    CWorkerThread t;
    // The body blocks in the queue, not in waitForStop; the hook given as second argument is what
    // stop calls to let that wait return.
    ASSERT_EQ(t.start([&](CWorkerThread&) { q.wait(); }, [&] { q.signalStop(); }), 0);
    EXPECT_TRUE(t.stop(5000));
}

// Items leave in push order, and take gives nothing once the queue is drained.
TEST(EventQueue, OrderAndSignals) {
    CEventQueue q;
    q.push({1, 3, 10});
    q.push({2, 4, 20});
    EXPECT_EQ(q.wait(), CEventQueue::Signal::NotEmpty);
    auto a = q.take();
    auto b = q.take();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->slot, 1u);
    EXPECT_EQ(b->param, 20u);
    EXPECT_FALSE(q.take());
    q.push({3, 5, 0});
    q.signalStop();
    EXPECT_EQ(q.wait(), CEventQueue::Signal::Stop);     // stop wins
    EXPECT_EQ(q.wait(), CEventQueue::Signal::NotEmpty); // auto-reset: the other is still set
}
