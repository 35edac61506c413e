#pragma once
// What the hidden main window needs from the rest of the daemon: the edition's names, the settings
// that steer the tray, texts, and the steps of the token monitor. The program fills these from the
// configuration and monitor libraries; tests fill them with recorders.

#include <QString>
#include <functional>

namespace cv5::daemon {

// The edition's names as the process and its window use them.
struct AppEdition {
    const char* programName;    // "CV5_voruv" / "certmoor"
    const char* instanceId;     // prefix of the mutex and message names
    const char* captionDefault; // text 11003's default
    const char* staticText;     // the hidden dialog's static text
    bool earlier;               // the earlier build
};

inline constexpr AppEdition kCurrentAppEdition{"CV5_voruv", "{0DA2708E-5114-41b5-80D8-719B76E078FB}",
                                               "Certificate Register - %s", "Ambrel: Certificates Register",
                                               false};
inline constexpr AppEdition kEarlierAppEdition{"certmoor", "268ABFC2-1CED-41CE-9F8A-1B40045D8935",
                                               "Ambrel Certificate Register - %s", "CV5: Certificates Register",
                                               true};

inline constexpr const char* kMessageSuffix = "_certmoor_single_instance_msgid";
inline constexpr const char* kMutexSuffix = "_certmoor_single_instance";

// The settings the tray rules read (the reader's fallback values as start values).
struct TraySettings {
    bool showVoruvLogo = true;
    bool showMsg = true;
    bool showAlways = false;
    bool execMgrIfDblClick = false;
    QString execMgrName; // empty: none
};

struct DaemonHooks {
    // Reads the settings; false makes the window apply the fallback values.
    std::function<bool(TraySettings&)> readSettings;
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
    // Starts a program detached (argument vector, never a shell); true when it started.
    std::function<bool(const QString& program)> startProgram;
};

} // namespace cv5::daemon
