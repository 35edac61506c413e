#include "daemon/app/daemon_app.h"

#include "daemon/app/daemon_dlg.h"
#include "daemon/app/daemon_message.h"
#include "daemon/app/token_events.h"
#include "daemon/app/tray.h"
#include "integration/nss_register.h"
#include "platform/instance.h"
#include "ui/terminate_signal.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>

namespace cv5::daemon {

namespace {

void notice(const QString& text, MessageKind kind) {
    DaemonMessage m;
    m.text = text;
    m.kind = kind;
    m.topMost = true;
    showDaemonMessage(m);
}

// Why the daemon cannot run, for the session's log (standard error).
void refuse(const Edition& edition, const std::string& why) {
    std::fprintf(stderr, "%.*s: cannot start: %s\n", static_cast<int>(edition.programName.size()),
                 edition.programName.data(), why.c_str());
}

} // namespace

CCertDaemonApp::CCertDaemonApp(const Edition& edition, std::function<DaemonHooks()> makeHooks)
    : m_edition(edition), m_makeHooks(std::move(makeHooks)) {}

CCertDaemonApp::~CCertDaemonApp() = default;

int CCertDaemonApp::run(int& argc, char** argv) {
    // Before anything can be asked to end: a logout's SIGTERM then always takes the orderly way.
    ui::TerminateSignal::install(true);

    std::vector<std::string> args(argv, argv + argc);
    const CommandLine cl = parseCommandLine(tokenizeCommandLine(joinCommandLine(args)));
    if (!cl.accepted)
        return 0;

    // The notices need a display; a plain "-t" never does.
    std::unique_ptr<QApplication> app;
    auto ensureApp = [&] {
        if (!app) {
            app = std::make_unique<QApplication>(argc, argv);
            QApplication::setQuitOnLastWindowClosed(false);
        }
    };
    if (cl.install) {
        ensureApp();
        notice(QStringLiteral("Self install not implement yet."), MessageKind::Warning);
    }
    if (cl.uninstall) {
        ensureApp();
        notice(QStringLiteral("Self uninstall not implement yet."), MessageKind::Warning);
    }

    const std::string messageName = m_edition.instanceMessageName();
    const std::uint32_t messageId = platform::registerMessage(messageName);
    if (messageId == 0) {
        ensureApp();
        notice(QStringLiteral("Can not initialize."), MessageKind::Error);
        return 1;
    }

    platform::NamedMutex mutex(m_edition.instanceMutexName());
    if (mutex.failed()) {
        // Not another instance: without its runtime folder the daemon could be neither found nor ended.
        refuse(m_edition, mutex.failure());
        return 2;
    }
    if (!mutex.owned() || cl.terminate) {
        // A running instance is asked to quit only with "-t"; it is told nothing else.
        if (cl.terminate)
            platform::broadcastMessage(messageName, kInstanceQuit, 0);
        return 0;
    }
    // The other edition already serves this session: end as a second instance does.
    platform::NamedMutex session(kRegisterSessionMutexName);
    if (session.failed()) {
        refuse(m_edition, session.failure());
        return 2;
    }
    if (!session.owned())
        return 0;

    // The receiver listens before the window exists, so a "-t" sent during start-up is not lost. Without
    // it no "-t" could reach this daemon: refuse to run unreachable.
    platform::InstanceReceiver receiver(messageName);
    if (!receiver.isValid()) {
        refuse(m_edition, receiver.failure());
        return 2;
    }

    ensureApp();
    DaemonHooks hooks = m_makeHooks ? m_makeHooks() : DaemonHooks{};
    auto dlg = std::make_unique<CCertDaemonDlg>(m_edition, std::move(hooks),
                                                std::make_unique<QtTrayBackend>(), messageId);
    if (!dlg->initialise())
        return 1;
    // The token's module in the user's NSS databases, on a thread of its own; failures are logged only.
    integration::NssRegistrationAtStart nssRegistration;

    QObject::connect(dlg.get(), &CCertDaemonDlg::finished, app.get(), &QCoreApplication::quit,
                     Qt::QueuedConnection);

    std::unique_ptr<QSocketNotifier> notifier;
    if (receiver.isValid()) {
        notifier = std::make_unique<QSocketNotifier>(receiver.fileDescriptor(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, dlg.get(), [&receiver, d = dlg.get()] {
            platform::InstanceMessage msg;
            while (receiver.readMessage(msg))
                d->onInstanceMessage(msg.wParam);
        });
    }

    ui::TerminateSignal terminate;
    QObject::connect(&terminate, &ui::TerminateSignal::terminateRequested, dlg.get(),
                     [d = dlg.get()] { d->onInstanceMessage(kInstanceQuit); });

    if (cl.silent || dlg->silentStart())
        platform::broadcastMessage(messageName, kInstanceHideIcon, 0);

    // A signal that came during start-up is still in the pipe: handled as soon as the loop runs.
    if (!dlg->isShutDown())
        app->exec();
    if (moduleStartAbandoned()) {
        // A thread still waits inside the module: end here, without exit handlers that would unload it.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    notifier.reset();
    dlg.reset();
    return 0;
}

} // namespace cv5::daemon
