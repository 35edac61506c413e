#pragma once
// CWindowWatcher: the thread that dismisses the system's own pop-ups for the token (the unsafe-removal
// warning on Windows 2000, the found-new-hardware wizard before Vista, the AutoPlay window of the
// token's drive from Vista on). It computes its search texts once, ends at once when all are empty
// (always so on Linux), and otherwise scans the top-level windows every 500 ms until it is stopped.

#include "daemon/config/editions.h"
#include "daemon/popups/popup_rules.h"
#include "platform/osclass.h"
#include "platform/toplevel_windows.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace cv5::daemon {

// The start rule: the current edition always starts the watcher, the earlier one only before Vista.
bool windowWatcherStarts(platform::OsClass os, const Edition& edition);

// One pass over the windows, in list order, each window with a caption taken by the first rule that
// fits. pause(ms) is called after an AutoPlay window was closed; it returns false when the watcher
// is to stop, which ends the pass.
void scanWindows(platform::TopLevelWindows& windows, const SearchTexts& texts,
                 const std::function<bool(std::chrono::milliseconds)>& pause);

class CWindowWatcher {
public:
    static constexpr std::chrono::milliseconds kPeriod{500};

    // The platform's windows and resources by default; tests pass fakes (they must outlive the watcher).
    CWindowWatcher();
    CWindowWatcher(platform::TopLevelWindows& windows, platform::SystemResources& resources);
    ~CWindowWatcher(); // stops the thread
    CWindowWatcher(const CWindowWatcher&) = delete;
    CWindowWatcher& operator=(const CWindowWatcher&) = delete;

    // Starts the thread when the start rule lets it (true then). installedVersion is the registry's
    // "Version" (empty when missing). A watcher starts once.
    bool start(platform::OsClass os, const Edition& edition, std::u16string_view installedVersion);
    // Asks the thread to end and waits for it.
    void stop();

    // The thread has been started and has not ended yet.
    bool isRunning() const { return running_.load(); }
    // Blocks until the search texts are known (the thread computes them first); false when the
    // watcher was not started.
    bool waitForTexts(SearchTexts* texts);
    // Completed passes over the window list (for tests).
    int passes() const { return passes_.load(); }

private:
    void run(platform::OsClass os, const Edition& edition, std::u16string installedVersion);
    // Waits up to d unless a stop is requested; false when one is.
    bool pause(std::chrono::milliseconds d);

    platform::TopLevelWindows& windows_;
    platform::SystemResources& resources_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> passes_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    bool started_ = false;
    bool textsKnown_ = false;
    SearchTexts texts_;
};

} // namespace cv5::daemon
