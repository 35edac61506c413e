/*
 * Runs a background thread that closes the system pop-ups matched by the rules in popup_rules.
 * start checks the start rule and the once-only flag, then launches run. run computes the search
 * texts, publishes them under mutex_ so waitForTexts can return, and then loops: one scanWindows
 * pass and then pause(kPeriod), until stop sets stopRequested_. stop and pause share the same
 * mutex and condition variable, so a stop request cuts a pause short.
 */
#include "daemon/popups/window_watcher.h"

#include <utility>

namespace cv5::daemon {

bool windowWatcherStarts(platform::OsClass os, const Edition& edition) {
    return !edition.windowWatcherBeforeVistaOnly || !platform::isVistaOrLater(os);
}

void scanWindows(platform::TopLevelWindows& windows, const SearchTexts& texts,
                 const std::function<bool(std::chrono::milliseconds)>& pause) {
    // The pattern is split once per pass; a pattern that does not split leaves autoPlay empty, and
    // the AutoPlay rule is skipped for the whole pass.
    const auto autoPlay = texts.autoPlay.empty() ? std::nullopt : splitAutoPlayPattern(texts.autoPlay);
    for (const platform::WindowId window : windows.enumerate()) {
        const std::u16string caption = windows.text(window);
        if (caption.empty())
            continue;
        // Rules run in a fixed order, and each match ends with continue, so a window is acted on
        // by at most one rule.
        if (!texts.unsafeRemoval.empty() && caption.find(texts.unsafeRemoval) != std::u16string::npos) {
            windows.postClose(window);
            continue;
        }
        if (!texts.newHardware.empty()) {
            const platform::WindowId label = windows.child(window, kWizardTextControl);
            if (label != 0 && windows.text(label).find(texts.newHardware) != std::u16string::npos) {
                windows.postCommand(window, kWizardCommand, label);
                continue;
            }
        }
        if (autoPlay && isTokenAutoPlayWindow(windows, window, caption, *autoPlay)) {
            windows.postClose(window);
            // Give the shell time to take the window down before the next one is looked at.
            if (pause && !pause(CWindowWatcher::kPeriod))
                return;
        }
    }
}

CWindowWatcher::CWindowWatcher() : CWindowWatcher(platform::topLevelWindows(), platform::systemResources()) {}

CWindowWatcher::CWindowWatcher(platform::TopLevelWindows& windows, platform::SystemResources& resources)
    : windows_(windows), resources_(resources) {}

CWindowWatcher::~CWindowWatcher() {
    stop();
}

bool CWindowWatcher::start(platform::OsClass os, const Edition& edition,
                           std::u16string_view installedVersion) {
    if (!windowWatcherStarts(os, edition))
        return false;
    {
        std::lock_guard lock(mutex_);
        // started_ is never reset, so a second start fails even after the thread has ended.
        if (started_)
            return false;
        started_ = true;
    }
    running_ = true;
    thread_ =
        std::thread(&CWindowWatcher::run, this, os, std::cref(edition), std::u16string(installedVersion));
    return true;
}

void CWindowWatcher::stop() {
    {
        std::lock_guard lock(mutex_);
        // stopRequested_ is set under the mutex that pause's predicate reads, so a notify sent
        // between its check and its wait is not lost.
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool CWindowWatcher::waitForTexts(SearchTexts* texts) {
    std::unique_lock lock(mutex_);
    if (!started_)
        return false;
    // Wakes once run has published the texts; run publishes them even when computing them failed.
    wake_.wait(lock, [this] { return textsKnown_; });
    if (texts)
        *texts = texts_;
    return true;
}

bool CWindowWatcher::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns true when the stop was requested, hence the negation: true
    // means the full period passed.
    return !wake_.wait_for(lock, d, [this] { return stopRequested_; });
}

void CWindowWatcher::run(platform::OsClass os, const Edition& edition, std::u16string installedVersion) {
    // Nothing may escape the thread: a failure ends the watcher, never the daemon.
    SearchTexts texts;
    try {
        texts = computeSearchTexts(os, edition, installedVersion, resources_);
    } catch (...) {
        // A failure while computing leaves every text empty, which ends the thread right after the
        // texts are published.
        texts = {};
    }
    {
        std::lock_guard lock(mutex_);
        texts_ = texts;
        textsKnown_ = true;
    }
    wake_.notify_all();

    try {
        if (!texts.allEmpty()) {
            const auto pauseFn = [this](std::chrono::milliseconds d) { return pause(d); };
            // The first pass runs at once; the next passes follow every kPeriod until pause
            // reports a stop.
            do {
                scanWindows(windows_, texts, pauseFn);
                ++passes_;
            } while (pause(kPeriod));
        }
    } catch (...) {
    }
    // Reached on every path, because each exception is caught above, so isRunning reports false
    // once the thread ends.
    running_ = false;
}

} // namespace cv5::daemon
