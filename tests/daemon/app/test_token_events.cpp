// The daemon's reactions to token events, with its watcher on the virtual token and cv5token changing
// the token from another process.

#include "daemon/app/daemon_dlg.h"
#include "daemon/app/daemon_message.h"
#include "daemon/app/token_events.h"
#include "daemon/monitor/token_watcher.h"
#include "monitor_support.h"
#include "pkcs11/session_guard.h"
#include "platform/certstore.h"
#include "qt_wait.h"
#include "recording_tray.h"
#include "scoped_locations.h"
#include "vtoken_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace cv5::daemon;
namespace fs = std::filesystem;

namespace {

// Tray calls as RecordingTray records them: the balloon text in brackets, then the timeout in
// milliseconds.
const QString kInserted = QStringLiteral("balloon [USBKey is inserted!] 10000");
const QString kRemoved = QStringLiteral("balloon [USBkey is removed!] 10000");

// Each test gets a virtual token folder with two slots and a message handler that records prompts
// instead of showing them. The settings can be changed before start() builds the monitor and the
// window.
class TokenEventsTest : public cv5test::VTokenFixture {
protected:
    void SetUp() override {
        VTokenFixture::SetUp();
        // Built on the fixture's temp directory, and reset in TearDown before the base fixture's
        // own teardown.
        locations_.emplace(tempDir().path());
        // The two slots made here are the slot ids 1 and 2 used throughout.
        ASSERT_EQ(run({"init-dir", "--slots", "2"}).exitCode, 0);
        // Each message is recorded as "key|yesno-or-ok|text", with "|owned" added when the current
        // window owns it. The handler returns answer, so a test picks the reply before the event,
        // e.g. "10021|yesno|The user PIN ...|owned" answered No.
        setMessageHandler([this](const DaemonMessage& m) {
            messages << QStringLiteral("%1|%2|%3")
                            .arg(m.key)
                            .arg(m.buttons == MessageButtons::YesNo ? "yesno" : "ok", m.text);
            // The null check matters: with no window, a null owner would equal dlg.get() and be
            // marked owned by mistake.
            if (m.owner == dlg.get() && m.owner)
                messages.last() += QStringLiteral("|owned");
            return answer;
        });
        settings = DaemonSettings::startValues();
        // With showAlways off, the icon is shown only while a token is known. noteIfDefault turns
        // on the initial-PIN prompt.
        settings.showAlways = false;
        settings.noteIfDefault = true;
        settings.certUpdateNote = -1;
    }

    void TearDown() override {
        // The window goes before the monitor it uses. The handler captures this fixture, so it is
        // removed before the fixture is gone.
        dlg.reset();
        monitor.reset();
        setMessageHandler({});
        locations_.reset();
        VTokenFixture::TearDown();
    }

    // The window and its monitor, with the module loaded and the event thread running.
    void start(const Edition& edition = kEditionVoruv, bool waitForMonitor = true) {
        monitor = std::make_shared<CDaemonMonitor>(edition, CDaemonMonitor::TextLookup{});
        // The watcher loads the virtual token's module instead of an installed one.
        monitor->watcher().setModuleName(modulePath());
        // These hooks only record, so no daemon exit, PIN dialog or browser really happens.
        // startBrowser answers with pid 4242, the pid closeBrowser later receives.
        monitor->endDaemon = [this] { ended = true; };
        monitor->showPinDialog = [this](CK_SLOT_ID slot) {
            steps << QStringLiteral("pin dialog %1").arg(slot);
        };
        monitor->startBrowser = [this](const QString& url) {
            steps << QStringLiteral("browser ") + url;
            return pid_t(4242);
        };
        monitor->closeBrowser = [this](pid_t pid) { steps << QStringLiteral("close browser %1").arg(pid); };
        DaemonHooks hooks;
        hooks.readSettings = [this](DaemonSettings& s) {
            s = settings;
            return true;
        };
        // A fixed install path makes the started program predictable: "/opt/cv5" plus execMgrName
        // gives "start /opt/cv5/CV5_Manager".
        hooks.installPath = [] { return QStringLiteral("/opt/cv5"); };
        hooks.startProgram = [this](const QString& p) {
            steps << QStringLiteral("start ") + p;
            return true;
        };
        // The hooks must be complete before the window is constructed, since they are passed to it
        // by value.
        connectMonitorHooks(hooks, monitor);
        auto recorder = std::make_unique<RecordingTray>();
        tray = recorder.get();
        dlg = std::make_unique<CCertDaemonDlg>(edition, hooks, std::move(recorder), 0);
        ASSERT_TRUE(dlg->initialise());
        // Passing false lets a test act before the watcher starts, for instance to break the
        // module load or to hold a lock.
        if (waitForMonitor) {
            ASSERT_TRUE(waitUntil([this] { return monitor->watcher().isMonitoring(); }, 10000));
        }
    }

    void token(const std::vector<std::string>& args) {
        // cv5token takes its PINs from the environment. 12345678 is also the old user PIN the PIN
        // dialog test types.
        const auto r = run(args, {{"CV5TOKEN_USER_PIN", "12345678"}, {"CV5TOKEN_SO_PIN", "87654321"}});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    bool waitCall(const QString& call, int ms = 10000) {
        return waitUntil([&] { return tray->calls.contains(call); }, ms);
    }
    // Lets queued events arrive; nothing further is expected.
    void settle(int ms = 600) {
        // The predicate is never true, so this only runs the event loop for the full time.
        waitUntil([] { return false; }, ms);
    }

    // Optional, so it can be built in SetUp once the temp directory exists and destroyed
    // explicitly in TearDown.
    std::optional<cv5test::ScopedLocations> locations_;
    DaemonSettings settings;
    std::shared_ptr<CDaemonMonitor> monitor;
    std::unique_ptr<CCertDaemonDlg> dlg;
    RecordingTray* tray = nullptr;
    QStringList messages;
    QStringList steps;
    MessageAnswer answer = MessageAnswer::No;
    bool ended = false;
};

// A token already present at start is taken in quietly. Only a token inserted while the daemon
// runs gets the balloon and the PIN prompt.
TEST_F(TokenEventsTest, PresentAtStartIsQuietInsertionIsAnnounced) {
    token({"create", "--serial", "AT-START", "--slot", "1", "--user-pin-initial"});
    start();
    EXPECT_TRUE(dlg->iconShown()); // a token is known
    settle();
    EXPECT_FALSE(tray->calls.contains(kInserted));
    EXPECT_TRUE(messages.isEmpty());

    token({"create", "--serial", "INSERTED", "--slot", "2", "--user-pin-initial"});
    ASSERT_TRUE(waitCall(kInserted));
    ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); }));
    // Key 10021 with Yes/No, because noteNotCancel stays false; the window owns the prompt.
    EXPECT_EQ(messages,
              QStringList{"10021|yesno|The user PIN has not been changed after initialized. Would you like "
                          "to change it now?|owned"});
    EXPECT_TRUE(steps.isEmpty()); // answered No: no dialog, no manager
}

// showAlways is off, so the icon follows the tokens present.
TEST_F(TokenEventsTest, TwoTokensTheLastRemovalHidesTheIconLater) {
    start();
    EXPECT_FALSE(dlg->iconShown());
    token({"create", "--serial", "A", "--slot", "1"});
    ASSERT_TRUE(waitCall(kInserted));
    EXPECT_TRUE(dlg->iconShown());
    token({"create", "--serial", "B", "--slot", "2"});
    ASSERT_TRUE(waitUntil([&] { return tray->calls.count(kInserted) == 2; }));

    token({"remove", "--slot", "1"});
    ASSERT_TRUE(waitCall(kRemoved));
    // One token remains after the first removal, so the hide timer is not armed and the icon
    // stays.
    settle(300);
    EXPECT_FALSE(dlg->timer3Active());
    EXPECT_TRUE(dlg->iconShown());

    token({"remove", "--slot", "2"});
    // The last removal does not hide the icon at once: timer 3 is armed, and the test fires it by
    // hand instead of waiting.
    ASSERT_TRUE(waitUntil([&] { return dlg->timer3Active(); }));
    dlg->onTimer3(); // 5 s later
    EXPECT_FALSE(dlg->iconShown());

    // Inserted again: the icon returns at once.
    token({"insert", "--serial", "A", "--slot", "1"});
    ASSERT_TRUE(waitUntil([&] { return dlg->iconShown(); }));
}

TEST_F(TokenEventsTest, BusyAndNoticeTable) {
    token({"create", "--serial", "N", "--slot", "1"});
    start();
    ASSERT_TRUE(dlg->iconShown());
    struct Case {
        const char* code;
        const char* param;
        bool busy;           // after the event
        const char* balloon; // nullptr: none
    };
    // Rows run in order on one token. 0x103 shows its text only for kind 1, and 0x104/0x105 name
    // the saved item by param: 2 for a public key, 3 for a private key.
    const Case cases[] = {
        {"0x100", "0", true, nullptr},
        {"0x101", "0", false, nullptr},
        {"0x103", "1", true, "Saving Certificate, please wait..."},
        {"0x104", "2", false, "Public Key is saved successfully!"},
        {"0x103", "4", true, nullptr}, // kind 4: busy changes, nothing is shown
        {"0x105", "3", false, "Failed to save Private Key!"},
        {"0x106", "0", true, "Generating key pair, please wait..."},
        {"0x107", "0", false, "Generated key pair successfully!"},
        {"0x102", "0", false, nullptr},
        {"0x10C", "0", true, "initializing the USBKey, please wait..."},
        {"0x10D", "0", false, "USBKey is initialized successfully!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.param);
        // Cleared per row, so each row sees only the calls its own event caused.
        tray->calls.clear();
        token({"event", "--slot", "1", "--code", c.code, "--param", c.param});
        // Rows without a balloon give nothing to wait for, so a fixed settle is used.
        settle(400);
        // Busy: the animation runs between icons 129 and 130; otherwise icon 128.
        EXPECT_EQ(dlg->timer1Active(), c.busy);
        // iconState 1 is the idle icon; any other state counts as busy.
        EXPECT_EQ(dlg->iconState() != 1, c.busy);
        QStringList balloons;
        // Empty balloons are ignored. Each row expects either no text or exactly one.
        for (const QString& call : tray->calls)
            if (call.startsWith(QStringLiteral("balloon [")) && call != QStringLiteral("balloon [] 10000"))
                balloons << call;
        EXPECT_EQ(balloons, c.balloon ? QStringList{QStringLiteral("balloon [%1] 10000").arg(c.balloon)}
                                      : QStringList{});
    }
}

// noteNotCancel picks an OK prompt (10020) or Yes/No (10021). OK or Yes opens the PIN dialog for
// slot 1, and the Voruv edition then starts the manager named in the settings.
TEST_F(TokenEventsTest, PinPromptButtonsAndWhatFollows) {
    struct Case {
        const Edition* edition;
        bool noteNotCancel;
        MessageAnswer answer;
        const char* prompt;
        QStringList steps;
    };
    const Case cases[] = {
        {&kEditionVoruv, true, MessageAnswer::Ok, "10020|ok", {"pin dialog 1", "start /opt/cv5/CV5_Manager"}},
        {&kEditionVoruv,
         false,
         MessageAnswer::Yes,
         "10021|yesno",
         {"pin dialog 1", "start /opt/cv5/CV5_Manager"}},
        {&kEditionVoruv, false, MessageAnswer::No, "10021|yesno", {}},
        // The earlier edition never starts the manager after the dialog.
        {&kEditionCertmoor, false, MessageAnswer::Yes, "10021|yesno", {"pin dialog 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.edition->programName) + " " + c.prompt);
        settings.noteNotCancel = c.noteNotCancel;
        settings.execMgrIfDblClick = true;
        settings.execMgrName = QStringLiteral("CV5_Manager");
        answer = c.answer;
        // Each case builds a new window and monitor; both are reset at the end of the case.
        start(*c.edition);
        messages.clear();
        steps.clear();
        token({"create", "--serial", "P", "--slot", "1", "--user-pin-initial"});
        ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); }));
        settle(200);
        // startsWith, because the prompt's text follows the key and buttons.
        EXPECT_TRUE(messages.first().startsWith(QString::fromUtf8(c.prompt)))
            << messages.first().toStdString();
        EXPECT_EQ(steps, c.steps);
        // The token is deleted so the next case's create is again a fresh insertion with an
        // initial PIN.
        token({"delete", "--serial", "P"});
        dlg.reset();
        monitor.reset();
    }
}

TEST_F(TokenEventsTest, InitialPinAndExpiringCertificateGiveOneCombinedPrompt) {
    const fs::path dir = tempDir().path();
    const std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string();
    // The certificate is valid for 2 days: inside a 30-day note window, yet not expired.
    ASSERT_EQ(cv5test::runProgram("/usr/bin/openssl",
                                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                   cert, "-days", "2", "-subj", "/CN=Soon Expired"})
                  .exitCode,
              0);
    token({"create", "--serial", "X", "--user-pin-initial"});
    token({"import", "--serial", "X", "--file", cert});
    settings.certUpdateNote = 30;
    start();
    // Inserted after start, so it is an announced insertion, not the quiet present-at-start case.
    token({"insert", "--serial", "X", "--slot", "1"});
    ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); }));
    // Both findings share one Yes/No prompt, the expiry text first, joined by "\r\n".
    EXPECT_EQ(messages.first(),
              QStringLiteral(
                  "10021|yesno|One certificate or more in the token is to be expired(or already expired). "
                  "Please remember to update.\r\nThe user PIN has not been changed after initialized. "
                  "Would you like to change it now?|owned"));

    // Expiry alone: an OK prompt and no dialog, even with the answer OK.
    answer = MessageAnswer::Ok;
    // The initial PIN is no longer prompted, so expiry alone gives key 10019 with OK only.
    settings.noteIfDefault = false;
    // start() replaces the window and monitor. The token is then removed and inserted again so the
    // new ones see an insertion.
    start();
    messages.clear();
    token({"remove", "--slot", "1"});
    token({"insert", "--serial", "X", "--slot", "1"});
    ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); }));
    EXPECT_TRUE(messages.first().startsWith(QStringLiteral("10019|ok|One certificate")));
    EXPECT_TRUE(steps.isEmpty());

    // cert_update_note = 0: only certificates already expired count.
    settings.certUpdateNote = 0;
    start();
    messages.clear();
    token({"remove", "--slot", "1"});
    token({"insert", "--serial", "X", "--slot", "1"});
    // With 0 the 2-day certificate does not count. The balloon shows that the insertion was
    // handled, and no prompt must follow it.
    ASSERT_TRUE(waitCall(kInserted));
    settle(300);
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(TokenEventsTest, PullingTheTokenClosesTheOpenPrompt) {
    // The real message box is used so the removal has a real dialog to close.
    setMessageHandler({}); // the real message box
    start();
    bool pulled = false;
    // Once the prompt is up, the token goes away in another process.
    QTimer poll;
    // Every 50 ms the timer looks for a visible box. pulled limits the removal to one, since the
    // box stays visible for several ticks.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<CDaemonMessageBox*>(w) && w->isVisible() && !pulled) {
                pulled = true;
                run({"remove", "--slot", "1"});
            }
    });
    poll.start(50);
    // A watchdog that answers the box if the removal did not close it.
    bool watchdog = false;
    // The watchdog closes any box with done(0) so the test cannot hang, and it marks itself so the
    // check below fails.
    QTimer::singleShot(15000, [&] {
        watchdog = true;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<CDaemonMessageBox*>(w))
                box->done(0);
    });
    token({"create", "--serial", "Q", "--slot", "1", "--user-pin-initial"});
    // 20 s is longer than the watchdog's 15 s, so the watchdog acts before this wait gives up.
    ASSERT_TRUE(waitUntil([&] { return tray->calls.contains(kRemoved); }, 20000));
    settle(300);
    EXPECT_TRUE(pulled);
    EXPECT_FALSE(watchdog);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<CDaemonMessageBox*>(w) && w->isVisible());
    EXPECT_TRUE(steps.isEmpty()); // the closed prompt is not a Yes
}

TEST_F(TokenEventsTest, WebPageOncePerInsertionAndClosedOnRemoval) {
    // The daemon reads the welcome address from this registry file under the test's root.
    std::ofstream(tempDir().path() / "root/etc/corvalin-cv5/HKLM.reg")
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"
        << "\"http\"=\"https://example.com/welcome\"\n";
    settings.visitUrl = true;
    settings.closeWebpageIfRemoved = true;
    settings.noteIfDefault = false;
    start();
    token({"create", "--serial", "W", "--slot", "1"});
    ASSERT_TRUE(
        waitUntil([&] { return steps.contains(QStringLiteral("browser https://example.com/welcome")); }));
    // A second insertion event for the same slot while its browser is remembered opens nothing.
    token({"event", "--slot", "1", "--code", "0x1"});
    ASSERT_TRUE(waitUntil([&] { return tray->calls.count(kInserted) == 2; }));
    settle(200);
    EXPECT_EQ(steps.count(QStringLiteral("browser https://example.com/welcome")), 1);

    token({"remove", "--slot", "1"});
    // With closeWebpageIfRemoved, the removal closes the remembered browser, pid 4242.
    ASSERT_TRUE(waitUntil([&] { return steps.contains(QStringLiteral("close browser 4242")); }));
    token({"insert", "--serial", "W", "--slot", "1"});
    // Once the browser is closed and forgotten, the next insertion opens the page again.
    ASSERT_TRUE(
        waitUntil([&] { return steps.count(QStringLiteral("browser https://example.com/welcome")) == 2; }));
}

TEST_F(TokenEventsTest, WebPageThroughTheUrlOpenerNeverAShell) {
    // The platform's URL opener replaced by a script that records its arguments and stays until ended.
    const fs::path opener = tempDir().path() / "opener.sh";
    const fs::path record = tempDir().path() / "opened.txt";
    // The script writes each argument on its own bracketed line and then stays alive. One line
    // holding the whole address proves the address was one argument, neither split at the space
    // nor run by a shell.
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" << record.string()
                          << "'; done\nexec sleep 30\n";
    // owner_all replaces the permissions and makes the script executable.
    fs::permissions(opener, fs::perms::owner_all);
    setenv("CV5_URL_OPENER", opener.c_str(), 1);
    std::ofstream(tempDir().path() / "root/etc/corvalin-cv5/HKLM.reg")
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"
        << "\"http\"=\"https://example.com/a b;$(touch x)\"\n";
    settings.visitUrl = true;
    settings.closeWebpageIfRemoved = true;
    settings.noteIfDefault = false;
    start();
    // The real functions are taken from a temporary monitor. closeBrowser is wrapped so the test
    // learns the pid it is given.
    monitor->startBrowser = CDaemonMonitor(kEditionVoruv, {}).startBrowser; // the real one
    pid_t started = 0;
    monitor->closeBrowser = [&, real = CDaemonMonitor(kEditionVoruv, {}).closeBrowser](pid_t pid) {
        started = pid;
        real(pid);
    };
    token({"create", "--serial", "U", "--slot", "1"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(record); }));
    settle(200);
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "[https://example.com/a b;$(touch x)]");
    // No file "x" in the working folder: the "$(touch x)" part was never run.
    EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
    token({"remove", "--slot", "1"});
    ASSERT_TRUE(waitUntil([&] { return started > 0; }));
    // kill with signal 0 fails once the pid no longer exists, which shows that closing ended the
    // opener despite its sleep.
    EXPECT_TRUE(waitUntil([&] { return ::kill(started, 0) != 0; }, 5000)) << "the opener still runs";
    unsetenv("CV5_URL_OPENER");
}

TEST_F(TokenEventsTest, RegistryBrowserFirstAndNeverAnOption) {
    // Two recording programs: the browser an administrator names in the registry, and the URL opener.
    auto recorder = [&](const char* name) {
        const fs::path script = tempDir().path() / (std::string(name) + ".sh");
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << (tempDir().path() / name).string()
                              << ".txt'\n";
        fs::permissions(script, fs::perms::owner_all);
        return script;
    };
    const fs::path browser = recorder("browser");
    setenv("CV5_URL_OPENER", recorder("opener").c_str(), 1);
    // The registry names both the welcome address and, under App Paths for IEXPLORE.EXE, the
    // browser script.
    auto registry = [&](const std::string& http) {
        std::ofstream(tempDir().path() / "root/etc/corvalin-cv5/HKLM.reg")
            << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin "
               "CV5]\n"
            << "\"http\"=\"" << http << "\"\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE]\n"
            << "@=\"" << browser.string() << "\"\n";
    };
    settings.visitUrl = true;
    settings.noteIfDefault = false;
    start();
    monitor->startBrowser = CDaemonMonitor(kEditionVoruv, {}).startBrowser;

    // An address that reads as an option reaches no program.
    registry("--new-window=file:///etc/passwd");
    token({"create", "--serial", "O", "--slot", "1"});
    ASSERT_TRUE(waitCall(kInserted));
    settle(500);
    EXPECT_FALSE(fs::exists(tempDir().path() / "browser.txt"));
    EXPECT_FALSE(fs::exists(tempDir().path() / "opener.txt"));
    EXPECT_EQ(monitor->watcher().browserProcess(1), 0);

    // With a valid address, a fresh insertion starts the registry's browser with the address alone
    // and never the opener.
    registry("https://example.com/x");
    token({"remove", "--slot", "1"});
    token({"insert", "--serial", "O", "--slot", "1"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(tempDir().path() / "browser.txt"); }));
    settle(200);
    std::ifstream in(tempDir().path() / "browser.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "https://example.com/x");
    EXPECT_FALSE(fs::exists(tempDir().path() / "opener.txt"));
    unsetenv("CV5_URL_OPENER");
}

TEST_F(TokenEventsTest, LoadAndMonitorFailuresShowTheirMessageAndEndTheDaemon) {
    // Two ways the module can fail to load; both must show 11001 and end the daemon.
    for (const bool noModule : {true, false}) {
        SCOPED_TRACE(noModule ? "no module" : "C_Initialize fails");
        ended = false;
        messages.clear();
        start(kEditionVoruv, false); // timer 2 has not fired yet
        if (noModule)
            monitor->watcher().setModuleName("/nonexistent/libcv5csp11.so");
        else
            setFault("C_Initialize", 0x6);
        ASSERT_TRUE(waitUntil([&] { return ended; }, 5000));
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages.first(),
                  QStringLiteral("11001|ok|Failed to load PKCS#11 library, please check your "
                                 "installation"));
        // Faults are cleared so the next pass and the last part load normally.
        clearFaults();
    }
    // The module loads but its event thread cannot start: 11002, and the daemon ends.
    ended = false;
    messages.clear();
    start(kEditionVoruv, false);
    // Replaced after start() but before the deferred load, so the module loads and only its event
    // thread fails to start.
    monitor->startMonitor = [] { return CK_RV(CKR_GENERAL_ERROR); };
    ASSERT_TRUE(waitUntil([&] { return ended; }, 5000));
    EXPECT_EQ(messages, QStringList{"11002|ok|Can not start USBKey monitor, the certificate register works "
                                    "unperfectly"});
}

TEST_F(TokenEventsTest, ThePinDialogChangesTheInitialPin) {
    answer = MessageAnswer::Yes;
    start();
    // The real PIN dialog is filled in 100 ms after it opens: the old PIN from the environment,
    // and a new PIN with a non-ASCII letter. The timer has pin as its context, so it cannot fire
    // after pin is gone.
    monitor->showPinDialog = [this](CK_SLOT_ID slot) {
        CChangePinDlg pin(kEditionVoruv, slot, pinCallsFor(monitor->watcher()));
        QTimer::singleShot(100, &pin, [&pin] {
            pin.oldEdit()->setText(QStringLiteral("12345678"));
            pin.newEdit()->setText(QStringLiteral("M\u00fcller12"));
            pin.confirmEdit()->setText(QStringLiteral("M\u00fcller12"));
            pin.okButton()->click();
        });
        pin.exec();
    };
    token({"create", "--serial", "C", "--slot", "1", "--user-pin-initial"});
    // Two messages: the initial-PIN prompt answered Yes, then the success note 5006.
    ASSERT_TRUE(waitUntil([&] { return messages.size() == 2; }));
    EXPECT_TRUE(messages[1].startsWith(QStringLiteral("5006|ok|Change USBKey PIN successfully!")));
    EXPECT_FALSE(monitor->watcher().isUserPinToBeChanged(1));

    // The manager logs in with the PIN's UTF-8 bytes: the PIN set here must open the token for it.
    CK_FUNCTION_LIST* f = monitor->watcher().functionList();
    auto [rv, session] = cv5::pkcs11::SessionGuard::open(f, 1);
    ASSERT_EQ(rv, CKR_OK);
    // "ü" in UTF-8 is the two bytes C3 BC. Logging in with these bytes shows that the dialog set
    // the PIN as UTF-8.
    std::string utf8 = "M\xC3\xBCller12";
    EXPECT_EQ(
        f->C_Login(session.get(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(utf8.data()), utf8.size()),
        CKR_OK);
}

// One failing module call at insertion: the insertion is tried again while the token is in, and the
// token is registered and announced; a call that keeps failing gives up after the last try.
TEST_F(TokenEventsTest, AFailedCallAtInsertionIsTriedAgain) {
    using namespace std::chrono_literals;
    // The token gets a key and a certificate in one container, then is removed so that each
    // insertion happens while the daemon runs.
    token({"create", "--serial", "RETRY", "--slot", "1"});
    auto key = cv5test::makeKey();
    cv5test::CertSpec spec;
    spec.key = key.get();
    const cv5test::Bytes der = cv5test::makeCertificate(spec);
    {
        cv5test::TokenWriter w(modulePath());
        ASSERT_NE(w.addPublicKey(1, key.get(), "r", "R-CONT"), 0u);
        ASSERT_NE(w.addCertificate(1, der, "r", "R-CONT"), 0u);
    }
    token({"remove", "--slot", "1"});
    start();
    // Three retries, 50 ms apart, keep the test short.
    monitor->insertionRetryDelays = {50ms, 50ms, 50ms};
    auto inMy = [&der] {
        cv5::platform::CertStore my;
        return my.open(cv5::platform::kStoreMy) && my.findByDer(der).has_value();
    };
    for (const char* function :
         {"C_GetSlotInfo", "C_GetTokenInfo", "C_OpenSession", "C_FindObjectsInit", "C_GetAttributeValue"}) {
        SCOPED_TRACE(function);
        tray->calls.clear();
        // Each listed call fails once on the next insertion. The retry must still register the
        // certificate and announce the token exactly once.
        setFault(function, CKR_DEVICE_ERROR, 1);
        token({"insert", "--serial", "RETRY", "--slot", "1"});
        ASSERT_TRUE(waitCall(kInserted));
        EXPECT_TRUE(monitor->watcher().isSlotKnown(1));
        EXPECT_TRUE(inMy());
        EXPECT_EQ(tray->calls.count(kInserted), 1);
        clearFaults();
        token({"remove", "--slot", "1"});
        ASSERT_TRUE(waitCall(kRemoved));
    }

    // A call that keeps failing: a bounded number of tries, then nothing until the next insertion.
    tray->calls.clear();
    // 1000 failures outlast every retry.
    setFault("C_GetTokenInfo", CKR_DEVICE_ERROR, 1000);
    token({"insert", "--serial", "RETRY", "--slot", "1"});
    // 800 ms is well past three 50 ms retries.
    settle(800);
    EXPECT_FALSE(monitor->watcher().isSlotKnown(1));
    EXPECT_FALSE(tray->calls.contains(kInserted));
    const std::string left = run({"list"}).output;
    EXPECT_NE(left.find("C_GetTokenInfo"), std::string::npos) << "the fault was not reached";
    clearFaults();
    token({"remove", "--slot", "1"});
    // Giving up holds only for that insertion: once the fault is gone, a new insertion registers
    // again.
    token({"insert", "--serial", "RETRY", "--slot", "1"});
    ASSERT_TRUE(waitCall(kInserted));
}

// A store that cannot be written while a token is registered: the registration is tried again until
// the store takes it, and the failure is logged once.
TEST_F(TokenEventsTest, ARegistrationThatCouldNotBeWrittenIsTriedAgain) {
    using namespace std::chrono_literals;
    token({"create", "--serial", "FULL", "--slot", "1"});
    auto key = cv5test::makeKey();
    cv5test::CertSpec spec;
    spec.key = key.get();
    const cv5test::Bytes der = cv5test::makeCertificate(spec);
    {
        cv5test::TokenWriter w(modulePath());
        ASSERT_NE(w.addPublicKey(1, key.get(), "f", "F-CONT"), 0u);
        ASSERT_NE(w.addCertificate(1, der, "f", "F-CONT"), 0u);
    }
    token({"remove", "--slot", "1"});
    start();
    // Store writes are retried every 100 ms.
    monitor->storeRetryInterval = 100ms;
    // A file where the MY folder belongs: no store write can succeed.
    cv5::platform::CertStore probe;
    ASSERT_TRUE(probe.open(cv5::platform::kStoreMy));
    const fs::path myFolder = probe.folder();
    fs::remove_all(myFolder);
    // A regular file in the MY folder's place makes every store write fail.
    std::ofstream(myFolder) << "in the way";
    auto inMy = [&der] {
        cv5::platform::CertStore my;
        return my.open(cv5::platform::kStoreMy) && my.findByDer(der).has_value();
    };

    // stderr is captured to count how often the failure is logged across several failed tries.
    testing::internal::CaptureStderr();
    token({"insert", "--serial", "FULL", "--slot", "1"});
    ASSERT_TRUE(waitCall(kInserted));
    ASSERT_TRUE(waitUntil([&] { return monitor->storeRetryActive(); }));
    settle(400); // a few tries that fail
    const std::string logged = testing::internal::GetCapturedStderr();
    const auto first = logged.find("cannot be written");
    EXPECT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find("cannot be written", first + 1), std::string::npos) << "logged more than once";

    // Removing the file lets a later retry write the store, and the retry then stops.
    fs::remove(myFolder); // writing works again
    ASSERT_TRUE(waitUntil([&] { return inMy(); }));
    ASSERT_TRUE(waitUntil([&] { return !monitor->storeRetryActive(); }));
}

// Another process holds the token's folder for a long time while the daemon binds the module: the
// daemon still ends promptly when asked, and what the late start registers is taken back.
// The start's store work runs beside the UI thread: while another process holds the "MY" store the
// window's events still run, and the start completes once the store is free. (Were the work on the UI
// thread, the timer below would fire only after the holder lets go.)
TEST_F(TokenEventsTest, StoreWorkAtStartLeavesTheUiThreadFree) {
    using namespace std::chrono_literals;
    token({"create", "--serial", "STORE-HELD", "--slot", "1"});
    cv5::platform::CertStore my;
    ASSERT_TRUE(my.open("MY"));
    // The MY store's lock is held for 3 s by a thread, which then unlocks and closes it.
    const int held = ::open((my.folder() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::thread holder([held] {
        std::this_thread::sleep_for(3s);
        ::flock(held, LOCK_UN);
        ::close(held);
    });
    const auto begun = std::chrono::steady_clock::now();
    start(kEditionVoruv, false);
    bool ticked = false;
    QTimer::singleShot(400, [&] { ticked = true; }); // after timer 2 has begun the start
    // The timer must fire within 2 s of start, well before the holder lets go at 3 s.
    const bool inTime =
        waitUntil([&] { return ticked; }, 10000) && std::chrono::steady_clock::now() - begun < 2s;
    EXPECT_TRUE(inTime) << "the UI thread waited for the store";
    // While the lock is held, the start must not have finished or registered any slot.
    EXPECT_FALSE(monitor->waitForLoad(0ms)) << "the start waits for the store";
    EXPECT_FALSE(monitor->anySlotKnown());
    holder.join();
    // After the holder lets go, the start completes and monitoring begins.
    ASSERT_TRUE(waitUntil([this] { return monitor->watcher().isMonitoring(); }, 10000));
    EXPECT_TRUE(monitor->anySlotKnown());
}

TEST_F(TokenEventsTest, EndingWhileAnotherProcessHoldsTheTokenIsPrompt) {
    using namespace std::chrono_literals;
    token({"create", "--serial", "HELD", "--slot", "1"});
    // The state folder's lock file already exists after the token is created, so no O_CREAT is
    // needed.
    const int held = ::open((stateDir() + "/lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    start(kEditionVoruv, false);
    // shutdownWait bounds how long shutdown waits for the module's start.
    monitor->shutdownWait = 200ms;
    settle(800); // timer 2 has run; the module's start waits for the folder
    EXPECT_FALSE(monitor->watcher().isMonitoring());
    EXPECT_FALSE(monitor->waitForLoad(0ms));
    dlg->shutdown(); // returns while the folder is still held
    EXPECT_TRUE(dlg->isShutDown());
    EXPECT_TRUE(moduleStartAbandoned());

    ::flock(held, LOCK_UN);
    ::close(held);
    // Released now, the abandoned start finishes within 20 s, and what it set up must then be
    // undone.
    ASSERT_TRUE(monitor->waitForLoad(20s));
    settle(300);
    EXPECT_FALSE(monitor->watcher().isLoaded()) << "the late start is undone";
    EXPECT_FALSE(monitor->watcher().isMonitoring());
}

} // namespace
