/*
 * Starts and ends the manager process. run installs the terminate handling, registers the instance
 * message, honours the terminate switch and enforces a single instance with a named mutex. It then
 * creates the application, binds the token module and enumerates slots before running the main
 * dialog modally; after binding, every path unbinds the module. closeManagerInOrder is what a
 * terminate request calls, and it relies on the QPointer to the main dialog becoming null once the
 * dialog is gone.
 */
#include "manager/shell/app.h"

#include "manager/res/icons.h"
#include "manager/shell/command_line.h"
#include "manager/shell/main_dlg.h"
#include "manager/shell/message_dlg.h"
#include "manager/shell/session_match.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "ui/fonts.h"
#include "ui/terminate_signal.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <memory>
#include <unistd.h>

namespace cv5::manager {

using ui::loadManagerFonts;

namespace {
// Passed to terminateProcess for the instance being ended.
constexpr std::chrono::seconds kTerminateTimeout{20};

QString wholeCommandLine(int argc, char** argv) {
    QStringList parts;
    for (int i = 0; i < argc; ++i)
        parts << QString::fromLocal8Bit(argv[i]);
    // Joined with single spaces so hasTerminateSwitch can search one string; afterwards, arguments
    // that contained spaces cannot be told apart.
    return parts.join(u' ');
}

void writeReadyFile() {
    const QString path = qEnvironmentVariable("CV5_READY_FILE");
    if (path.isEmpty())
        return;
    // Written under a temporary name and then renamed, so whoever watches the path sees either no
    // file or the complete process id.
    QFile file(path + QStringLiteral(".tmp"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::number(static_cast<qint64>(::getpid())));
        file.close();
        file.rename(path);
    }
}

// Closes whatever is modal except keep, so every nested loop can wind down through its normal path.
void closeModalWidgets(QWidget* keep = nullptr) {
    // Loops while a modal widget is active, closing the innermost one first.
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (modal == keep)
            break;
        if (auto* dlg = qobject_cast<QDialog*>(modal))
            dlg->done(QDialog::Rejected);
        else
            modal->close();
        // Stops when the widget stayed active, which would otherwise loop forever.
        if (QApplication::activeModalWidget() == modal)
            break;
    }
}

} // namespace

void closeManagerInOrder(QPointer<CManagerMainDlg> mainDlg) {
    if (!mainDlg) {
        closeModalWidgets();
        return;
    }
    // Level 1 is the main dialog's own exec; anything higher is a nested modal loop that must
    // return before the main dialog can close. So this retries every 10 ms until only the main
    // loop remains.
    if (QThread::currentThread()->loopLevel() > 1) {
        closeModalWidgets(mainDlg);
        QTimer::singleShot(10, mainDlg, [mainDlg] { closeManagerInOrder(mainDlg); });
        return;
    }
    mainDlg->close();
}

CCVManagerApp::CCVManagerApp(PageRegistration registerPages) : m_registerPages(std::move(registerPages)) {}

bool CCVManagerApp::terminateRunningManager() {
    using namespace cv5::platform;
    // Another process of the same user in the same session, never this one.
    const auto target = managerToTerminate(listProcesses(), selfPid(), ::getuid(), sameSession);
    if (!target)
        return false;
    // True means a target was found; the outcome of terminating it is not reported.
    terminateProcess(*target, kTerminateTimeout);
    return true;
}

int CCVManagerApp::run(int argc, char** argv) {
    // First of all, so that a terminate request is never the default (abrupt) end.
    ui::TerminateSignal::install();
    const std::string instance = managerInstanceString();
    // A zero id ends the program at once, before anything else is set up.
    m_messageId = cv5::platform::registerMessage(instance);
    if (m_messageId == 0)
        return 0;

    // Handled before the single-instance test and before the module is loaded.
    if (hasTerminateSwitch(wholeCommandLine(argc, argv))) {
        terminateRunningManager();
        return 0;
    }

    // Held for the whole of run; a second start finds it already existing and exits with 0.
    const cv5::platform::NamedMutex mutex(instance);
    if (mutex.alreadyExisted())
        return 0;

    QApplication app(argc, argv);
    loadManagerFonts();
    // Every window and dialog carries the product icon.
    QApplication::setWindowIcon(QIcon(managerIcon(128, 32)));
    // The request reaches the main dialog through this object's signal; requested() is still
    // checked below for requests that arrived during startup.
    ui::TerminateSignal terminate;
    QPointer<CManagerMainDlg> mainDlg;
    QObject::connect(&terminate, &ui::TerminateSignal::terminateRequested,
                     [&mainDlg] { closeManagerInOrder(mainDlg); });

    CTokenModule& module = CTokenModule::instance();
    if (!module.bind()) {
        // The reason goes to the log only: the message names no file.
        qWarning("%s", module.lastError().c_str());
        module.unbind();
        // No error dialog when the failure happened during a requested shutdown.
        if (!ui::TerminateSignal::requested())
            showError(5000, QStringLiteral("Initialize PKCS#11 library failed!"));
        return 0;
    }
    if (!CSlotManager::instance().enumerate()) {
        module.unbind();
        if (!ui::TerminateSignal::requested())
            showError(5001, QStringLiteral("Initialize Corvalin CV5 failed!"));
        return 0;
    }
    if (ui::TerminateSignal::requested()) {
        module.unbind();
        return 0;
    }

    {
        // The role comes from the program's own file name in argv[0].
        auto dlg = std::make_unique<CManagerMainDlg>(roleForImage(QString::fromLocal8Bit(argv[0])));
        mainDlg = dlg.get();
        if (m_registerPages)
            m_registerPages(*dlg);
        // Fires once the dialog's event loop is running, so the ready file marks a window that can
        // respond.
        QTimer::singleShot(0, dlg.get(), [] { writeReadyFile(); });
        dlg->exec();
        // The dialog is destroyed at the end of this block, before module.unbind, and mainDlg then
        // turns null, so a late terminate request only closes modal widgets.
        dlg->shutdown();
    }
    module.unbind();
    return 0;
}

} // namespace cv5::manager
