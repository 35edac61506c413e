#pragma once
// The manager's application object: "-t", single instance, module binding, slot model, main window.
//
// Test hook (environment):
//   CV5_READY_FILE  when set, the manager writes its pid to this file once the main window is shown.

#include <QPointer>
#include <functional>

namespace cv5::manager {
class CManagerMainDlg;

// A terminate request: closes every message or other modal dialog first and the main window once
// their loops have returned, so a page in the middle of a message gets it back before it goes away.
// Without a main window it only closes the modal dialogs.
void closeManagerInOrder(QPointer<CManagerMainDlg> mainDlg);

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

} // namespace cv5::manager
