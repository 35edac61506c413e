#pragma once
// The daemon's process: command line, single instance, the hidden main window and its loop.

#include "daemon/app/command_line.h"
#include "daemon/app/daemon_hooks.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv5::daemon {

class CCertDaemonDlg;
class TrayBackend;

class CCertDaemonApp {
public:
    // makeHooks runs once the Qt application exists (the hooks may create Qt objects).
    CCertDaemonApp(const Edition& edition, std::function<DaemonHooks()> makeHooks);
    ~CCertDaemonApp();

    // The whole run: returns the process's exit status.
    int run(int& argc, char** argv);

private:
    const Edition& m_edition;
    std::function<DaemonHooks()> m_makeHooks;
};

} // namespace cv5::daemon
