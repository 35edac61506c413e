/*
 * Checks CTokenWatcher, which runs its own thread and signals token insertion, removal and
 * start-page requests. The fixture connects these signals through queued connections to a receiver
 * on the UI thread. It records each event together with whether it arrived there, and counts
 * start-page requests. Tests move tokens in and out of virtual slots, wait for the events, and
 * check g_currentSlot, g_tokenSlot, g_lastEventSlot, g_startPageShown and g_userLoggedIn.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <QThread>

#include <memory>
#include <vector>

#include "manager/token/token_watcher.h"
#include "vtoken_helper.h"

using namespace cv5::manager;

namespace {

struct Seen {
    char kind; // 'I' insertion, 'R' removal
    CK_SLOT_ID slot;
    // True when the slot ran on the application's main thread.
    bool onUiThread;
    bool operator==(const Seen&) const = default;
};

// Stands in for the main window: receives the watcher's signals queued onto the UI thread.
class MgrTokenWatcher : public MgrTokenVirtualFixture {
protected:
    void startWatcher() {
        watcher_ = std::make_unique<CTokenWatcher>();
        auto onUi = [] { return QThread::currentThread() == QCoreApplication::instance()->thread(); };
        // With receiver_ as context and a queued connection, each lambda runs from receiver_'s
        // event loop, so seen_ is only touched there.
        QObject::connect(
            watcher_.get(), &CTokenWatcher::tokenInserted, &receiver_,
            [this, onUi](CK_SLOT_ID slot) {
                seen_.push_back({'I', slot, onUi()});
            },
            Qt::QueuedConnection);
        QObject::connect(
            watcher_.get(), &CTokenWatcher::tokenRemoved, &receiver_,
            [this, onUi](CK_SLOT_ID slot) {
                seen_.push_back({'R', slot, onUi()});
            },
            Qt::QueuedConnection);
        QObject::connect(
            watcher_.get(), &CTokenWatcher::startPageRequested, &receiver_, [this] { ++startPages_; },
            Qt::QueuedConnection);
        // Selection must succeed before start(). The single start-page request is awaited so that
        // the watcher is running before the test changes any token.
        ASSERT_TRUE(CSlotManager::instance().selectCurrentSlot());
        ASSERT_TRUE(watcher_->start());
        ASSERT_TRUE(waitUntil([this] { return startPages_ == 1; }));
    }
    bool waitForEvents(std::size_t count) {
        return waitUntil([&] { return seen_.size() >= count; });
    }
    void TearDown() override {
        // The thread is stopped and joined before the watcher is destroyed and before the base
        // teardown runs.
        if (watcher_)
            watcher_->stopAndWait();
        watcher_.reset();
        MgrTokenVirtualFixture::TearDown();
    }

    QObject receiver_;
    std::unique_ptr<CTokenWatcher> watcher_;
    std::vector<Seen> seen_;
    int startPages_ = 0;
};

TEST_F(MgrTokenWatcher, RemovalAndInsertionReachTheUiThread) {
    initSlots(2);
    createToken("AAA", 1);
    bindAndEnumerate();
    startWatcher();
    CSlotRecord* record = CSlotManager::instance().find(1);
    ASSERT_NE(record, nullptr);

    // Set beforehand so the test can see the removal clear it.
    g_startPageShown = true;
    remove(1);
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(seen_[0], (Seen{'R', 1, true}));
    EXPECT_FALSE(g_startPageShown.load());
    EXPECT_EQ(CSlotManager::instance().find(1), record) << "records survive removal";
    // The removal leaves slot 1 current.
    EXPECT_EQ(g_currentSlot.load(), 1u);

    g_startPageShown = true;
    // The insertion must clear both flags and set all three slot globals to 1, without asking for
    // another start page.
    g_userLoggedIn = true;
    insert("AAA", 1);
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(seen_[1], (Seen{'I', 1, true}));
    EXPECT_EQ(g_lastEventSlot.load(), 1u);
    EXPECT_EQ(g_currentSlot.load(), 1u);
    EXPECT_EQ(g_tokenSlot.load(), 1u);
    EXPECT_FALSE(g_startPageShown.load());
    EXPECT_FALSE(g_userLoggedIn.load());
    EXPECT_EQ(startPages_, 1);
}

TEST_F(MgrTokenWatcher, TokenInAnotherSlotBecomesCurrentWithAFreshRecord) {
    initSlots(3);
    createToken("AAA", 1);
    // This token is created with slot 0 and is placed in a slot only by a later insert().
    createToken("BBB", 0, "87654321", "12345678", "Second");
    bindAndEnumerate();
    // Slot 3 stays unknown, as if it had appeared after start-up; slot 2 is known without a token.
    CSlotManager::instance().clear();
    CSlotManager::instance().add(1);
    CSlotManager::instance().add(2);
    ASSERT_EQ(CSlotManager::instance().find(3), nullptr);
    ASSERT_FALSE(CSlotManager::instance().find(2)->tokenInfoValid);
    startWatcher();

    // An insertion into an unknown slot creates its record and makes that slot current.
    insert("BBB", 3);
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(seen_[0], (Seen{'I', 3, true}));
    CSlotRecord* record = CSlotManager::instance().find(3);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->label, "Second");
    EXPECT_EQ(g_currentSlot.load(), 3u);
    EXPECT_EQ(g_tokenSlot.load(), 3u);

    // A known slot that had no token at start shows the inserted token's label. The two events may fall
    // in one pass, which reports the last of them only.
    remove(3);
    insert("BBB", 2);
    // This waits on the last event, because the removal may have been merged into the same pass.
    ASSERT_TRUE(waitUntil([&] { return seen_.back() == Seen{'I', 2, true}; }));
    EXPECT_LE(seen_.size(), 3u);
    if (seen_.size() == 3) {
        EXPECT_EQ(seen_[1], (Seen{'R', 3, true}));
    }
    EXPECT_TRUE(CSlotManager::instance().find(2)->tokenInfoValid);
    EXPECT_EQ(CSlotManager::instance().find(2)->label, "Second");
}

TEST_F(MgrTokenWatcher, TokenNotPresentOnAnotherSlotChangesNothing) {
    initSlots(2);
    createToken("AAA", 1);
    createToken("BBB", 0);
    bindAndEnumerate();
    startWatcher();

    insert("BBB", 2);
    ASSERT_TRUE(waitForEvents(1));
    // The insertion made slot 2 the current slot and the last event slot.
    ASSERT_EQ(g_lastEventSlot.load(), 2u);
    g_startPageShown = true;
    // Slot 1 is neither current nor the last inserted one: its removal is ignored. The removal of slot 2
    // after it tells when the watcher has passed it.
    remove(1);
    remove(2);
    ASSERT_TRUE(waitForEvents(2));
    // The removal of slot 1 produced no event.
    EXPECT_EQ(seen_, (std::vector<Seen>{{'I', 2, true}, {'R', 2, true}}));
    EXPECT_EQ(g_currentSlot.load(), 2u);
    EXPECT_EQ(g_lastEventSlot.load(), 2u);
}

TEST_F(MgrTokenWatcher, StopEndsTheThread) {
    initSlots(1);
    createToken("AAA", 1);
    bindAndEnumerate();
    startWatcher();
    EXPECT_TRUE(watcher_->isRunning());
    // start() refuses while the thread is running.
    EXPECT_FALSE(watcher_->start()) << "one thread at a time";
    watcher_->stopAndWait();
    EXPECT_FALSE(watcher_->isRunning());
    // A second stopAndWait() on a stopped watcher must return without trouble.
    watcher_->stopAndWait();
}

TEST_F(MgrTokenWatcher, DoesNotStartUnbound) {
    CTokenWatcher watcher;
    // Nothing is bound, so the watcher does not start.
    EXPECT_FALSE(watcher.start());
}

} // namespace
