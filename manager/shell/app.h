#pragma once
// The manager's application object: "-t", single instance, module binding, slot model, main window.
//
// Test hook (environment):
//   CV5_READY_FILE  when set, the manager writes its pid to this file once the main window is shown.

#include <functional>

class CManagerMainDlg;

class CCVManagerApp {
public:
    using PageRegistration = std::function<void(CManagerMainDlg&)>;

    explicit CCVManagerApp(PageRegistration registerPages = {});

    // The whole life of the program; returns the process exit code.
    int run(int argc, char** argv);

    // Ends the first running manager of this user's session (the caller itself when it comes first).
    // False when none was found.
    static bool terminateRunningManager();

private:
    PageRegistration m_registerPages;
    unsigned m_messageId = 0;
};
