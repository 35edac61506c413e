/*
 * These tests check where the daemon's balloon texts go: to a desktop notification service on a
 * private D-Bus, to the tray, or to the daemon's own balloon window. The fixture exports a
 * recording notification object on a "service" connection, but the well-known name is claimed only
 * when a test calls registerService(), so a test can run with no owner of the name. make() builds
 * the window with a RecordingTray and a DesktopNotices on a separate "daemon" connection. It then
 * drains the tray's start-up calls, so each test sees only the calls it caused.
 */
#include "daemon/app/balloon_wnd.h"
#include "daemon/app/daemon_dlg.h"
#include "daemon/app/desktop_notices.h"
#include "notification_service.h"
#include "recording_tray.h"

#include "qt_wait.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace cv5::daemon;

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");

// The daemon's window with a tray that shows no messages, on a private bus; the service is registered
// by the case that wants one.
class DesktopNoticesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without dbus-daemon no private bus can start, so the test is skipped rather than failed.
        if (!bus.ok())
            GTEST_SKIP() << "dbus-daemon is not installed";
        serviceBus = bus.connect(QStringLiteral("service"));
        ASSERT_TRUE(serviceBus.isConnected());
        // ExportAllSlots makes the recorder's public slots callable as D-Bus methods at the
        // standard notifications path. The name itself stays unowned here.
        ASSERT_TRUE(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                              QDBusConnection::ExportAllSlots));
    }

    // An ASSERT inside a void helper ends only the helper on failure; the calling test goes on.
    void registerService() { ASSERT_TRUE(serviceBus.registerService(kService)); }

    CCertDaemonDlg& make(bool trayShowsMessages = false) {
        DaemonHooks hooks;
        // The settings read always succeeds, and showAlways keeps the icon visible from the start.
        hooks.readSettings = [](DaemonSettings& s) {
            s = DaemonSettings::startValues();
            s.showAlways = true;
            return true;
        };
        auto recorder = std::make_unique<RecordingTray>();
        // The raw pointer is kept before ownership moves into the window. It stays valid only
        // while dlg lives.
        tray = recorder.get();
        tray->balloonsPossible = trayShowsMessages;
        dlg = std::make_unique<CCertDaemonDlg>(kEditionVoruv, std::move(hooks), std::move(recorder), 0xC123);
        // The daemon talks over its own connection, so its calls cross the bus as they would
        // between two processes.
        auto own = std::make_unique<DesktopNotices>(bus.connect(QStringLiteral("daemon")));
        notices = own.get();
        dlg->setDesktopNotices(std::move(own));
        // EXPECT rather than ASSERT, because this helper must still return a reference.
        EXPECT_TRUE(dlg->initialise());
        // Drains the calls made during initialise(), so the tests compare only what their own
        // balloons produce.
        tray->take();
        return *dlg;
    }

    PrivateBus bus;
    // An unnamed connection is a disconnected placeholder until SetUp assigns the real one.
    QDBusConnection serviceBus{QString()};
    RecordingNotificationService service;
    RecordingTray* tray = nullptr;
    DesktopNotices* notices = nullptr;
    // Declared last, the window is destroyed first, before the service object and the bus it talks
    // over.
    std::unique_ptr<CCertDaemonDlg> dlg;
};

TEST_F(DesktopNoticesTest, NoticesGoToTheServiceAndReplaceTheLastOne) {
    registerService();
    make();
    dlg->balloon(QStringLiteral("USBKey is inserted!"));
    // The D-Bus calls arrive asynchronously, so each step waits up to 5 s for the recorder to see
    // them.
    ASSERT_TRUE(waitUntil([&] { return service.calls.size() == 1; }, 5000));
    // The id to replace is known once the service's answer is in.
    ASSERT_TRUE(waitUntil([&] { return notices->lastId() != 0; }, 5000));
    // The second argument is in seconds: 3 becomes a 3000 ms timeout, against the default of
    // 10000.
    dlg->balloon(QStringLiteral("USBKey is removed!\nSecond line"), 3);
    ASSERT_TRUE(waitUntil([&] { return service.calls.size() == 2; }, 5000));
    // An empty text closes the last notice instead of sending a new one.
    dlg->balloon(QString());
    ASSERT_TRUE(waitUntil([&] { return service.calls.size() == 3; }, 5000));

    const NoticeCall& first = service.calls[0];
    EXPECT_EQ(first.method, QStringLiteral("Notify"));
    EXPECT_EQ(first.summary, dlg->caption());
    EXPECT_EQ(first.body, QStringLiteral("USBKey is inserted!"));
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.timeoutMs, 10000);
    EXPECT_TRUE(first.hasImage);
    const NoticeCall& second = service.calls[1];
    EXPECT_EQ(second.body, QStringLiteral("USBKey is removed!\nSecond line"));
    // The second notice replaces the first through the id the service gave the first.
    EXPECT_EQ(second.replacesId, first.id);
    EXPECT_EQ(second.timeoutMs, 3000);
    EXPECT_EQ(service.calls[2].method, QStringLiteral("CloseNotification"));
    EXPECT_EQ(service.calls[2].id, first.id);

    // Neither the tray nor our own note showed anything.
    EXPECT_TRUE(tray->take().isEmpty());
    // The balloon window may never have been created; if it was, it must be hidden.
    EXPECT_TRUE(dlg->balloonWindow() == nullptr || !dlg->balloonWindow()->isVisible());
}

TEST_F(DesktopNoticesTest, OwnNoteWithoutServiceTrayBalloonWithMessages) {
    // No service on the bus: our own note.
    make();
    dlg->balloon(QStringLiteral("USBKey is inserted!"));
    ASSERT_NE(dlg->balloonWindow(), nullptr);
    // With no owner of the service name, the daemon falls back to its own note window.
    EXPECT_TRUE(dlg->balloonWindow()->isVisible());

    // A tray that shows messages keeps them, service or not.
    registerService();
    // A second make() replaces the window. The old one is destroyed when dlg is reassigned.
    make(true);
    dlg->balloon(QStringLiteral("USBKey is inserted!"));
    // The tray gets an empty balloon and then the text, both with the 10000 ms timeout.
    EXPECT_EQ(tray->take(), (QStringList{QStringLiteral("balloon [] 10000"),
                                         QStringLiteral("balloon [USBKey is inserted!] 10000")}));
    // The short wait gives any stray asynchronous Notify time to arrive before the check that none
    // did.
    QTest::qWait(100);
    EXPECT_TRUE(service.calls.isEmpty());
}

} // namespace
