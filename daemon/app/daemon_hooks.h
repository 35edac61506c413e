#pragma once
// What the hidden main window needs from the rest of the daemon: settings, texts and the steps of
// the token monitor. The program fills these from the configuration and monitor libraries; tests
// fill them with recorders.

#include "daemon/config/editions.h"
#include "daemon/config/settings.h"

#include <QString>
#include <functional>

namespace cv5::daemon {

class CCertDaemonDlg;

struct DaemonHooks {
    // The window's initialisation starts the event worker here (it may keep the window).
    std::function<void(CCertDaemonDlg&)> attach;
    // Reads the settings; false makes the window apply the fallback values.
    std::function<bool(DaemonSettings&)> readSettings;
    // Language lookup (id, default text).
    std::function<QString(int, const QString&)> text;
    // The language table's current id, asked once at start (2052 picks the balloon's CJK face).
    std::function<int()> languageId;
    // The install folder ("Path"); empty when the product key or the value is missing.
    std::function<QString()> installPath;
    // Timer 2's tick: load the module and start the monitor.
    std::function<void()> loadModule;
    // A token is known to the monitor.
    std::function<bool()> tokenKnown;
    // Shutdown steps that belong to the monitor and the registration, in this order.
    std::function<void()> signalWorkerStop;
    std::function<void()> stopWorker;
    std::function<void()> unregisterCertificates;
    std::function<void()> unloadModule;
    std::function<void()> clearSettingsDocument;
    // Starts a program detached (argument vector, never a shell); true when it started.
    std::function<bool(const QString& program)> startProgram;
};

} // namespace cv5::daemon
