/*
 * Builds the DaemonHooks that the real programs hand to the main window. It configures the
 * language pack, and its lambdas share one settings reader and one monitor through shared
 * pointers, so they live as long as the hooks do. The monitor's steps come from
 * connectMonitorHooks; attach is then replaced so that the window watcher also starts once the
 * event worker is running.
 */
#include "daemon/app/program_hooks.h"

#include "daemon/app/daemon_dlg.h"
#include "daemon/app/token_events.h"
#include "daemon/config/lang_pack.h"
#include "daemon/popups/window_watcher.h"
#include "platform/shell.h"

#include <memory>

namespace cv5::daemon {

DaemonHooks makeProgramHooks(const Edition& edition) {
    CLangPack& pack = CLangPack::instance();
    // The pack has to be configured before its current id is read just below.
    configureLangPack(pack, edition, readProductValues(edition));
    // The balloon font is chosen by the language id known at start, before the settings' lang_id.
    const int startLanguageId = pack.currentId();
    auto text = [&pack](int id, const QString& fallback) { return pack.text(id, fallback); };

    auto reader = std::make_shared<CSettingsReader>(edition);
    auto monitor = std::make_shared<CDaemonMonitor>(edition, text);
    DaemonHooks hooks;
    // On a failed read the caller's settings are left untouched and the window falls back to its
    // own values.
    hooks.readSettings = [reader, &pack](DaemonSettings& out) {
        if (!reader->read(&pack))
            return false;
        out = reader->settings();
        return true;
    };
    hooks.clearSettingsDocument = [reader] { reader->clearDocument(); };
    hooks.text = text;
    hooks.languageId = [startLanguageId] { return startLanguageId; };
    hooks.installPath = [reader] { return reader->product().path.value_or(QString()); };
    hooks.startProgram = [](const QString& program) {
        return static_cast<bool>(platform::startDetached(program.toStdString(), {}));
    };
    // This must come before the attach assignment below, which replaces the attach set here.
    connectMonitorHooks(hooks, monitor);
    auto popups = std::make_shared<CWindowWatcher>();
    hooks.attach = [monitor, popups, reader, &edition](CCertDaemonDlg& dlg) {
        // The window watcher starts once the event worker runs, by the edition's start rule.
        if (monitor->attach(&dlg))
            popups->start(platform::currentOsClass(), edition,
                          reader->product().version.value_or(QString()).toStdU16String());
    };
    return hooks;
}

} // namespace cv5::daemon
