/*
 * Tests CCertDaemonDlg with its hooks replaced by lambdas. Settings, token presence and install
 * path come from fixture fields, and each side-effect hook appends a line to steps. The tray is a
 * RecordingTray whose take() returns the calls recorded since the last take, so tests call take()
 * to discard what they are not checking. The tests cover the caption, when the icon is shown at
 * start, the settings fallback, the three timers, the busy animation, balloons through the tray or
 * the dialog's own window, double-click, tray restart, instance messages, shutdown order and the
 * refused close.
 */
#include "daemon/app/balloon_wnd.h"
#include "daemon/app/daemon_dlg.h"
#include "platform/osclass.h"
#include "recording_tray.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

using namespace cv5::daemon;
using cv5::platform::OsClass;

namespace {

// This is the tray entry recorded when the icon is added at start: id 128 and this tip. A tray
// restart instead uses the caption as the tip.
const QString kTip = QStringLiteral("add 128 Corvalin CV5 Certificate Register is ready");

// One hidden window with a recording tray; settings, install path and token presence are the
// fixture's, every hook call lands in `steps`.
class DaemonDlgTest : public ::testing::Test {
protected:
    // The OS class is global, and one test switches it to Win98, so it is put back after every
    // test.
    void TearDown() override { cv5::platform::setCurrentOsClass(OsClass::Win7AndLater); }

    // Each call replaces the dialog and its tray. hooks.text is set only when texts has entries;
    // otherwise the built-in texts stay. initialise() must succeed.
    CCertDaemonDlg& make(const Edition& edition = kEditionVoruv) {
        DaemonHooks hooks;
        // Copies the fixture's settings even when it then reports them as unreadable.
        hooks.readSettings = [this](DaemonSettings& s) {
            s = settings;
            return settingsReadable;
        };
        hooks.tokenKnown = [this] { return tokenKnown; };
        hooks.installPath = [this] { return installPath; };
        hooks.startProgram = [this](const QString& program) {
            steps << QStringLiteral("start ") + program;
            return true;
        };
        hooks.loadModule = [this] { steps << QStringLiteral("load"); };
        hooks.signalWorkerStop = [this] { steps << QStringLiteral("signal stop"); };
        hooks.stopWorker = [this] { steps << QStringLiteral("stop worker"); };
        hooks.unregisterCertificates = [this] { steps << QStringLiteral("unregister"); };
        hooks.unloadModule = [this] { steps << QStringLiteral("unload"); };
        if (!texts.isEmpty())
            hooks.text = [this](int id, const QString& def) { return texts.value(id, def); };
        auto recorder = std::make_unique<RecordingTray>();
        tray = recorder.get();
        // Set before construction, which is when the dialog decides whether it needs its own
        // balloon window.
        tray->balloonsPossible = balloonsPossible;
        dlg = std::make_unique<CCertDaemonDlg>(edition, std::move(hooks), std::move(recorder), 0xC123);
        EXPECT_TRUE(dlg->initialise());
        return *dlg;
    }

    DaemonSettings settings = DaemonSettings::startValues();
    bool settingsReadable = true;
    bool tokenKnown = false;
    bool balloonsPossible = true;
    QString installPath = QStringLiteral("/opt/Quillant/Corvalin_CV5");
    QMap<int, QString> texts;
    QStringList steps;
    RecordingTray* tray = nullptr;
    std::unique_ptr<CCertDaemonDlg> dlg;
};

// The default pattern "... - %s" is filled with the product name. Text 11003 replaces the pattern,
// so "Zertifikatsregister - %s" gives "Zertifikatsregister - Corvalin CV5".
TEST_F(DaemonDlgTest, CaptionPerEditionAndLanguage) {
    EXPECT_EQ(make().caption(), QStringLiteral("Certificate Register - Corvalin CV5"));
    EXPECT_EQ(dlg->windowTitle(), dlg->caption());
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(make(kEditionCertmoor).caption(), QStringLiteral("Ambrel Certificate Register - Corvalin CV5"));
    texts[11003] = QStringLiteral("Zertifikatsregister - %s");
    EXPECT_EQ(make().caption(), QStringLiteral("Zertifikatsregister - Corvalin CV5"));
}

// At start the icon appears only with the logo on and either showAlways or a known token.
// silentStart is always the negation of the logo flag.
TEST_F(DaemonDlgTest, IconAtStartOnlyWithLogoAndShowAlwaysOrToken) {
    struct Case {
        bool logo, always, token, icon;
    };
    for (const Case& c : {Case{true, true, false, true}, Case{true, false, true, true},
                          Case{true, false, false, false}, Case{false, true, true, false}}) {
        settings.showVoruvLogo = c.logo;
        settings.showAlways = c.always;
        tokenKnown = c.token;
        make();
        SCOPED_TRACE(QStringLiteral("logo %1 always %2 token %3")
                         .arg(c.logo)
                         .arg(c.always)
                         .arg(c.token)
                         .toStdString());
        EXPECT_EQ(dlg->iconShown(), c.icon);
        EXPECT_EQ(tray->calls, c.icon ? QStringList{kTip} : QStringList{});
        EXPECT_EQ(dlg->silentStart(), !c.logo);
    }
}

// Unreadable settings give logo on, messages on and showAlways off, whatever the fixture holds.
// With no token that means no icon.
TEST_F(DaemonDlgTest, UnreadableSettingsGiveTheFallback) {
    settings.showMsg = false;
    settings.showAlways = true;
    settingsReadable = false;
    make();
    EXPECT_TRUE(dlg->settings().showVoruvLogo);
    EXPECT_TRUE(dlg->settings().showMsg);
    EXPECT_FALSE(dlg->settings().showAlways);
    EXPECT_FALSE(dlg->iconShown());
}

// Timer 2 runs every 200 ms. After 450 ms, more than two intervals, there is still one "load", so
// the module is loaded only once.
TEST_F(DaemonDlgTest, Timer2LoadsTheModuleOnce) {
    make();
    EXPECT_EQ(dlg->timerInterval(2), 200);
    EXPECT_TRUE(steps.isEmpty());
    QTest::qWait(450);
    EXPECT_EQ(steps, QStringList{QStringLiteral("load")});
}

TEST_F(DaemonDlgTest, IconStateAndBusyAnimation) {
    // Hidden icon: busy begin neither adds the icon nor changes its state.
    make();
    // With the icon hidden, busyBegin records nothing and the state stays 1.
    dlg->busyBegin();
    EXPECT_FALSE(dlg->iconShown());
    EXPECT_EQ(dlg->iconState(), 1);
    EXPECT_TRUE(tray->take().isEmpty());
    dlg->busyEnd();

    settings.showAlways = true;
    make();
    tray->take();
    // States 0, 4 and -1 lie outside the states 1 to 3 seen here, and they produce no tray call.
    for (int bad : {0, 4, -1})
        dlg->setIconState(bad);
    EXPECT_TRUE(tray->take().isEmpty());

    dlg->busyBegin();
    EXPECT_TRUE(dlg->timer1Active());
    EXPECT_EQ(dlg->timerInterval(1), 350);
    // The running timer itself turns the icon (state 2 to 3), without a direct call.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->iconState() == 3; }, 5000));
    dlg->busyEnd();
    tray->take();
    dlg->busyBegin();
    // busyBegin records icon 129, then each tick flips between 130 and 129: one begin and three
    // ticks give four entries.
    dlg->onTimer1();
    dlg->onTimer1();
    dlg->onTimer1();
    EXPECT_EQ(tray->take(), (QStringList{"icon 129", "icon 130", "icon 129", "icon 130"}));
    dlg->busyEnd();
    // busyEnd stops timer 1 and puts back icon 128 and state 1.
    EXPECT_FALSE(dlg->timer1Active());
    EXPECT_EQ(tray->take(), QStringList{"icon 128"});
    EXPECT_EQ(dlg->iconState(), 1);
}

// Each balloon first clears the previous one with an empty 10-second entry. Empty text only
// clears. Text over 255 characters is cut, so 300 x's become 255.
TEST_F(DaemonDlgTest, BalloonRules) {
    // Shown icon and show_msg: the old balloon is cleared, then the new one shown for 10 s.
    settings.showAlways = true;
    make();
    tray->take();
    dlg->balloon(QStringLiteral("USBKey is inserted!"));
    EXPECT_EQ(tray->take(), (QStringList{"balloon [] 10000", "balloon [USBKey is inserted!] 10000"}));
    dlg->balloon(QString());
    EXPECT_EQ(tray->take(), (QStringList{"balloon [] 10000"}));
    dlg->balloon(QString(300, QLatin1Char('x')));
    EXPECT_EQ(tray->take().last(), QStringLiteral("balloon [%1] 10000").arg(QString(255, QLatin1Char('x'))));

    // show_msg off: never a balloon, the icon still animates.
    settings.showMsg = false;
    make();
    tray->take();
    dlg->balloon(QStringLiteral("x"));
    dlg->busyBegin();
    EXPECT_EQ(tray->take(), QStringList{"icon 129"});

    // Icon hidden (silent start or no token): no balloon.
    settings.showMsg = true;
    settings.showAlways = false;
    make();
    dlg->balloon(QStringLiteral("x"));
    EXPECT_TRUE(tray->take().isEmpty());
    // When the tray can show balloons and the icon is hidden, the dialog creates no balloon window
    // of its own.
    EXPECT_EQ(dlg->balloonWindow(), nullptr);
}

// When the tray cannot show balloons, the text goes to the dialog's own balloon window, and no
// tray call is made. Its class name depends on the edition. Empty text hides it.
TEST_F(DaemonDlgTest, OwnBalloonWindowWithoutTrayMessagesOrOn9x) {
    settings.showAlways = true;
    balloonsPossible = false;
    make();
    tray->take();
    dlg->balloon(QStringLiteral("USBKey is removed!"));
    EXPECT_TRUE(tray->take().isEmpty());
    ASSERT_NE(dlg->balloonWindow(), nullptr);
    EXPECT_TRUE(dlg->balloonWindow()->isVisible());
    EXPECT_EQ(dlg->balloonWindow()->text(), QStringLiteral("USBKey is removed!"));
    EXPECT_EQ(dlg->balloonWindow()->className(),
              QStringLiteral("BALLOON{0DA2708E-5114-41b5-80D8-719B76E078FB}"));
    dlg->balloon(QString());
    EXPECT_FALSE(dlg->balloonWindow()->isVisible());

    // The 9x family has it from the start, whatever the tray can do.
    cv5::platform::setCurrentOsClass(OsClass::Win98);
    balloonsPossible = true;
    make(kEditionCertmoor);
    ASSERT_NE(dlg->balloonWindow(), nullptr);
    EXPECT_EQ(dlg->balloonWindow()->className(),
              QStringLiteral("BALLOON268ABFC2-1CED-41CE-9F8A-1B40045D8935"));
    tray->take();
    dlg->balloon(QStringLiteral("x"));
    EXPECT_TRUE(tray->take().isEmpty());
    EXPECT_TRUE(dlg->balloonWindow()->isVisible());
}

TEST_F(DaemonDlgTest, DoubleClickStartsTheManagerProgram) {
    struct Case {
        const char* path;
        const char* name;
        bool onDoubleClick;
        const char* started; // nullptr: nothing
    };
    // The path and name are joined with one slash whether or not the path ends in one. Nothing
    // starts when the flag is off, the name is empty or the path is empty.
    const Case cases[] = {
        {"/opt/cv5/", "CV5_Manager", true, "start /opt/cv5/CV5_Manager"},
        {"/opt/cv5", "CV5_Manager", true, "start /opt/cv5/CV5_Manager"},
        {"/opt/cv5", "CV5_Manager", false, nullptr},
        {"/opt/cv5", "", true, nullptr},
        {"", "CV5_Manager", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name);
        installPath = QString::fromUtf8(c.path);
        settings.execMgrName = QString::fromUtf8(c.name);
        settings.execMgrIfDblClick = c.onDoubleClick;
        settings.showAlways = true;
        make();
        // steps is cleared after make() so that only what the double-click starts is compared.
        steps.clear();
        tray->doubleClick();
        EXPECT_EQ(steps, c.started ? QStringList{QString::fromUtf8(c.started)} : QStringList{});
    }
}

TEST_F(DaemonDlgTest, TrayRestartAddsTheIconWithTheCaptionAsTip) {
    make(); // no token, show_always off: no icon yet
    // A restart adds the icon, with the caption as tip, even though none was shown at start;
    // iconShown still stays false.
    tray->restart();
    EXPECT_EQ(tray->take(), QStringList{"add 128 Certificate Register - Corvalin CV5"});
    EXPECT_FALSE(dlg->iconShown()); // the flag stays as it was

    // After the instance message 3 the logo is off for good.
    dlg->onInstanceMessage(kInstanceHideIcon);
    tray->take();
    tray->restart();
    EXPECT_TRUE(tray->take().isEmpty());
}

TEST_F(DaemonDlgTest, InstanceMessages) {
    settings.showAlways = true;
    make();
    tray->take();
    // Messages 2 and 7 change nothing: no tray call and no shutdown.
    dlg->onInstanceMessage(2);
    dlg->onInstanceMessage(7);
    EXPECT_TRUE(tray->take().isEmpty());
    EXPECT_FALSE(dlg->isShutDown());

    // Hiding removes the icon, turns on silentStart and stops later balloons.
    dlg->onInstanceMessage(kInstanceHideIcon);
    EXPECT_EQ(tray->take(), QStringList{"remove"});
    EXPECT_FALSE(dlg->iconShown());
    EXPECT_TRUE(dlg->silentStart());
    dlg->balloon(QStringLiteral("x"));
    EXPECT_TRUE(tray->take().isEmpty());
}

TEST_F(DaemonDlgTest, QuitRunsTheShutdownInOrderOnce) {
    settings.showAlways = true;
    make();
    tray->take();
    steps.clear();
    bool finished = false;
    QObject::connect(dlg.get(), &CCertDaemonDlg::finished, [&] { finished = true; });
    dlg->busyBegin();
    tray->take();
    // Quit emits finished, runs the hooks in the order signal stop, stop worker, unregister,
    // unload, removes the icon and stops timer 1, although busyBegin had started it.
    dlg->onInstanceMessage(kInstanceQuit);
    EXPECT_TRUE(finished);
    EXPECT_EQ(steps, (QStringList{"signal stop", "stop worker", "unregister", "unload"}));
    EXPECT_EQ(tray->take(), QStringList{"remove"});
    EXPECT_FALSE(dlg->timer1Active());
    // A second request (another SIGTERM) neither repeats nor cuts short anything.
    dlg->onInstanceMessage(kInstanceQuit);
    // Calling shutdown directly after a quit adds no steps either.
    dlg->shutdown();
    EXPECT_EQ(steps.size(), 4);
    // Timer 2 never fires after the shutdown.
    QTest::qWait(300);
    EXPECT_FALSE(steps.contains(QStringLiteral("load")));
}

TEST_F(DaemonDlgTest, Timer3HidesBalloonAndIconUnlessShowAlways) {
    for (bool always : {false, true}) {
        settings.showAlways = always;
        tokenKnown = true;
        make();
        tray->take();
        // Timer 3 has a 5000 ms interval and is inactive after firing, so it fires once. onTimer3
        // is called directly rather than waiting 5 s.
        dlg->startTimer3();
        EXPECT_TRUE(dlg->timer3Active());
        EXPECT_EQ(dlg->timerInterval(3), 5000);
        dlg->onTimer3();
        EXPECT_FALSE(dlg->timer3Active());
        // The balloon is always cleared; the icon is removed only when showAlways is off.
        EXPECT_EQ(tray->take(),
                  always ? QStringList{"balloon [] 10000"} : (QStringList{"balloon [] 10000", "remove"}));
        EXPECT_EQ(dlg->iconShown(), always);
    }
}

TEST_F(DaemonDlgTest, UserCannotCloseTheWindow) {
    make();
    // The close event is refused, and the dialog does not shut down.
    QCloseEvent close;
    QCoreApplication::sendEvent(dlg.get(), &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_FALSE(dlg->isShutDown());
}

} // namespace
