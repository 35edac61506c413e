// Loading the module: failures and their codes, and the event thread against a module whose event wait
// keeps failing.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "daemon/monitor/token_watcher.h"
#include "platform/library.h"
#include "vtoken_fixture.h"

using namespace cv5::daemon;
using namespace std::chrono_literals;

namespace {

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

TEST(WatcherLoad, FailuresGiveTheirCodesAndLeaveNothingLoaded) {
    struct Case {
        const char* name;
        std::string module;
        CK_RV rv;
    };
    const Case cases[] = {
        {"no module", "/nonexistent/libcv5csp11.so", CKR_FUNCTION_FAILED},
        {"a library without the exports", FAKE_PLAIN_LIB_PATH, CKR_FUNCTION_FAILED},
        {"aux entry 3 missing", FAKE_NO_AUX3_PATH, CKR_FUNCTION_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTokenWatcher w;
        w.setModuleName(c.module);
        EXPECT_EQ(w.load(), c.rv);
        EXPECT_FALSE(w.isLoaded());
        EXPECT_EQ(w.startMonitor(), CKR_GENERAL_ERROR);
        EXPECT_EQ(w.unload(), CKR_OK);
    }
}

TEST(WatcherLoad, UnloadWithoutLoadIsFine) {
    CTokenWatcher w;
    EXPECT_EQ(w.unload(), CKR_OK);
    EXPECT_EQ(w.unload(), CKR_OK);
}

// A module whose event wait fails at once must not spin a core: the thread backs off up to 1 s, and a
// stop request still ends it at once.
TEST(WatcherEventThread, RepeatedFailuresDoNotSpin) {
    CTokenWatcher w;
    w.setModuleName(FAKE_FAILING_AUX3_PATH);
    ASSERT_EQ(w.load(), CKR_OK);
    auto calls = reinterpret_cast<unsigned long (*)()>(
        cv5::platform::findSymbol(cv5::platform::loadLibrary(FAKE_FAILING_AUX3_PATH), "fake_aux3_calls"));
    ASSERT_NE(calls, nullptr);
    const unsigned long before = calls();
    const double cpuBefore = processCpuSeconds();
    ASSERT_EQ(w.startMonitor(), CKR_OK);
    std::this_thread::sleep_for(2s);
    const double cpu = processCpuSeconds() - cpuBefore;
    const unsigned long made = calls() - before;
    EXPECT_LT(cpu, 0.2) << "CPU seconds over 2 s";
    // 10, 20, 40 ... 1000 ms: about nine calls in two seconds.
    EXPECT_GE(made, 5u);
    EXPECT_LE(made, 15u);
    EXPECT_TRUE(w.isMonitoring());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(w.unload(), CKR_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 300ms)
        << "the back-off wait must end at a stop request";
    EXPECT_FALSE(w.isMonitoring());
}

class WatcherLoadVToken : public cv5test::VTokenFixture {};

TEST_F(WatcherLoadVToken, InitializeFailureIsReturnedAsIs) {
    createToken("LOADFAIL00000001", 1);
    setFault("C_Initialize", CKR_DEVICE_ERROR);
    CTokenWatcher w;
    w.setModuleName(modulePath());
    EXPECT_EQ(w.load(), CKR_DEVICE_ERROR);
    EXPECT_FALSE(w.isLoaded());
    // The next load works.
    EXPECT_EQ(w.load(), CKR_OK);
    EXPECT_TRUE(w.isSlotKnown(1));
    EXPECT_EQ(w.startMonitor(), CKR_OK);
    EXPECT_EQ(w.unload(), CKR_OK); // C_Finalize releases the event thread
    EXPECT_FALSE(w.isMonitoring());
    EXPECT_FALSE(w.isLoaded());
}
