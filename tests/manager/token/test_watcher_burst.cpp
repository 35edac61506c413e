// The token watcher under a burst of slot events, with the fake module reporting them all at once.
#include <gtest/gtest.h>

#include <QObject>

#include "fake_module_helper.h"
#include "manager/token/token_watcher.h"
#include "qt_wait.h"

namespace {

// Ten insert/remove pairs arrive faster than the watcher polls: one pass takes every pending event, and the
// window hears of them once, for the state at the end. (Handled one per pass, they kept sending the user
// back to the start page for ten seconds.)
TEST(MgrTokenWatcherBurst, PendingEventsMakeOnePassAndOneSignal) {
    struct Case {
        bool present;
        char expected;
    } cases[] = {{true, 'I'}, {false, 'R'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        FakeModuleRef fake(FAKE_TOKEN_PATH);
        FakeControl* ctl = fake.control();
        ASSERT_NE(ctl, nullptr);
        ctl->tokenPresent[0] = 1;
        ASSERT_TRUE(fake.bind());
        ASSERT_TRUE(CSlotManager::instance().enumerate());
        ASSERT_TRUE(CSlotManager::instance().selectCurrentSlot());
        ctl->tokenPresent[0] = c.present ? 1 : 0;
        ctl->eventCount = 20;
        for (unsigned long i = 0; i < ctl->eventCount; ++i)
            ctl->events[i] = 1;
        ctl->eventsTaken = 0;

        CTokenWatcher watcher;
        QObject receiver;
        std::string seen;
        unsigned long takenWhenSignalled = 0;
        auto record = [&](char kind) {
            seen += kind;
            takenWhenSignalled = ctl->eventsTaken;
        };
        QObject::connect(&watcher, &CTokenWatcher::tokenInserted, &receiver, [&] { record('I'); });
        QObject::connect(&watcher, &CTokenWatcher::tokenRemoved, &receiver, [&] { record('R'); });
        ASSERT_TRUE(watcher.start());
        ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }));
        EXPECT_EQ(takenWhenSignalled, 20u);
        // Two more polls bring nothing new.
        waitUntil([] { return false; }, 2 * CTokenWatcher::kPollIntervalMs + 100);
        EXPECT_EQ(seen, std::string(1, c.expected));
        EXPECT_FALSE(g_startPageShown.load());
        watcher.stopAndWait();

        ctl->eventCount = 0;
        ctl->eventsTaken = 0;
        ctl->tokenPresent[0] = 1;
        resetTokenLayer();
    }
}

} // namespace
