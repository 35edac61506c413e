// The daemon on desktops unlike the XEmbed tray: no tray but a notification service, a StatusNotifier
// tray, and Wayland. The desktop's services are our own, on a private session bus in this process.

#include "e2e_session.h"
#include "notification_service.h"
#include "status_notifier_watcher.h"

#include <QDBusArgument>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

#include "qt_wait.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

using namespace cv5e2e;
namespace fs = std::filesystem;

namespace {

const char* kShowAlways = "[Others]\nshow_voruv_logo=1\nshow_msg=1\nshow_always=1\nexec_mgr_if_dbclcik=1\n"
                          "exec_mgr_name=fake_manager.sh\n";

// Qt's words for a call that exists only on X11.
bool warnsOfX11(const std::string& err) {
    return err.find("systemTrayWindowChanged") != std::string::npos ||
           err.find("No such signal") != std::string::npos;
}

class DesktopsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon"})
            if (!fs::exists(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
        session = std::make_unique<Session>(false);
        ASSERT_TRUE(session->ok()) << session->failure();
        ASSERT_TRUE(session->writeSettings(kShowAlways));
        const fs::path script = session->installDir() / "fake_manager.sh";
        std::ofstream(script) << "#!/bin/sh\necho started > \""
                              << (session->root() / "manager-started").string() << "\"\n";
        fs::permissions(script, fs::perms::owner_all);
        ASSERT_TRUE(bus.ok());
        serviceBus = bus.connect(QStringLiteral("desktop"));
        ASSERT_TRUE(serviceBus.isConnected());
    }

    // The daemon with the session's locations, on the private bus and the given Qt platform.
    bool startDaemon(Child& d, std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", "offscreen"}}) {
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address.toStdString();
        env["CV5_MESSAGE_LOG"] = (session->root() / "messages.log").string();
        env["CV5_AUTO_DISMISS_MS"] = "500";
        const int err = ::open(errors().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const bool started = d.start(bin("CV5_voruv"), {}, session->env(env), -1, err);
        if (err >= 0)
            ::close(err);
        return started;
    }
    void stopDaemon(Child& d,
                    const std::map<std::string, std::string>& env = {{"QT_QPA_PLATFORM", "offscreen"}}) {
        session->run(bin("CV5_voruv"), {"-t"}, 20000, env);
        const std::optional<int> status = d.waitExit(20000);
        ASSERT_TRUE(status.has_value()) << errorText();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << errorText();
    }
    fs::path errors() const { return session->root() / "daemon.err"; }
    std::string errorText() const {
        std::ifstream in(errors());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    PrivateBus bus;
    QDBusConnection serviceBus{QString()};
    std::unique_ptr<Session> session;
};

// No tray at all (as on GNOME): the token's notices reach the notification service, each in place of
// the one before, for the balloon's ten seconds.
TEST_F(DesktopsE2E, NoTrayNoticesGoToTheNotificationService) {
    RecordingNotificationService service;
    ASSERT_TRUE(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                          QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    // A token in from the start counts as present (no notice); its removal and return are noticed.
    ASSERT_TRUE(session->token({"create", "--serial", "E2E1", "--label", "E2E", "--slot", "1"}));
    Child daemon;
    ASSERT_TRUE(startDaemon(daemon));
    QTest::qWait(1500);
    ASSERT_TRUE(session->token({"remove", "--slot", "1"}));
    ASSERT_TRUE(waitUntil([&] { return !service.calls.isEmpty(); }, 20000));
    ASSERT_TRUE(session->token({"insert", "--serial", "E2E1", "--slot", "1"}));
    ASSERT_TRUE(waitUntil(
        [&] { return service.calls.size() >= 2 && service.calls.last().body.contains("inserted"); }, 20000));

    const NoticeCall first = service.calls.first();
    const NoticeCall last = service.calls.last();
    EXPECT_EQ(first.method, QStringLiteral("Notify"));
    EXPECT_FALSE(first.summary.isEmpty());
    EXPECT_EQ(first.timeoutMs, 10000);
    EXPECT_TRUE(first.hasImage);
    EXPECT_EQ(last.body, QStringLiteral("USBKey is inserted!"));
    EXPECT_EQ(last.replacesId, first.id);
    EXPECT_TRUE(daemon.running());
    stopDaemon(daemon);
    EXPECT_FALSE(warnsOfX11(errorText())) << errorText();
}

// A StatusNotifier tray: the icon registers as an item with its tooltip and picture, activating it starts
// the manager (as the XEmbed icon's double click does), and a restarted tray gets the item again.
TEST_F(DesktopsE2E, StatusNotifierTrayTakesTheIcon) {
    RecordingStatusNotifierWatcher watcher;
    const QString name = QStringLiteral("org.kde.StatusNotifierWatcher");
    ASSERT_TRUE(serviceBus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                          QDBusConnection::ExportAllContents));
    ASSERT_TRUE(serviceBus.registerService(name));
    Child daemon;
    ASSERT_TRUE(startDaemon(daemon, {{"QT_QPA_PLATFORM", "xcb"}}));
    ASSERT_TRUE(waitUntil([&] { return !watcher.registrations.isEmpty(); }, 20000));
    const QStringList first = watcher.registrations.first().split(QLatin1Char(' '));
    ASSERT_EQ(first.size(), 2);
    // The item is reached through the service it named, or through its sender with the path it named.
    const bool byPath = first[1].startsWith(QLatin1Char('/'));
    const QString itemService = byPath ? first[0] : first[1];
    const QString itemPath = byPath ? first[1] : QStringLiteral("/StatusNotifierItem");
    QDBusInterface item(itemService, itemPath, QStringLiteral("org.kde.StatusNotifierItem"), serviceBus);
    ASSERT_TRUE(item.isValid()) << item.lastError().message().toStdString();
    const QString iconName = item.property("IconName").toString();
    QDBusMessage get = QDBusMessage::createMethodCall(
        itemService, itemPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
    const QDBusMessage pixmap = serviceBus.call(get, QDBus::Block, 5000);
    EXPECT_TRUE(!iconName.isEmpty() || pixmap.type() == QDBusMessage::ReplyMessage) << "no picture";
    // The tooltip is (icon name, pictures, title, text); its title and text as one string.
    auto toolTip = [&](const QString& service, const QString& path) {
        QDBusMessage tipGet = QDBusMessage::createMethodCall(
            service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        tipGet.setArguments({QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("ToolTip")});
        const QDBusMessage reply = serviceBus.call(tipGet, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return QString();
        const QDBusArgument arg =
            reply.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>();
        QString iconName, title, text;
        arg.beginStructure();
        arg >> iconName;
        arg.beginArray();
        while (!arg.atEnd()) {
            int w = 0, h = 0;
            QByteArray bytes;
            arg.beginStructure();
            arg >> w >> h >> bytes;
            arg.endStructure();
        }
        arg.endArray();
        arg >> title >> text;
        arg.endStructure();
        return title + QLatin1Char('|') + text;
    };
    const QString tipAtStart = toolTip(itemService, itemPath);
    EXPECT_TRUE(tipAtStart.contains(QStringLiteral("Corvalin CV5"))) << tipAtStart.toStdString();

    item.call(QStringLiteral("Activate"), 0, 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(session->root() / "manager-started"); }, 10000));

    // The tray goes and comes back.
    ASSERT_TRUE(serviceBus.unregisterService(name));
    QTest::qWait(300);
    ASSERT_TRUE(serviceBus.registerService(name));
    ASSERT_TRUE(waitUntil([&] { return watcher.registrations.size() >= 2; }, 10000));
    // As on a new XEmbed tray, the tip becomes the caption (the item may come back under a new name).
    QString tipAfter;
    EXPECT_TRUE(waitUntil(
        [&] {
            const QStringList again = watcher.registrations.last().split(QLatin1Char(' '));
            const bool againByPath = again.value(1).startsWith(QLatin1Char('/'));
            tipAfter = toolTip(againByPath ? again.value(0) : again.value(1),
                               againByPath ? again.value(1) : QStringLiteral("/StatusNotifierItem"));
            return !tipAfter.isEmpty() && tipAfter != tipAtStart;
        },
        10000))
        << tipAtStart.toStdString();
    EXPECT_TRUE(tipAfter.contains(QStringLiteral("Corvalin CV5"))) << tipAfter.toStdString();
    EXPECT_TRUE(daemon.running());
    stopDaemon(daemon, {{"QT_QPA_PLATFORM", "xcb"}});
    EXPECT_FALSE(warnsOfX11(errorText())) << errorText();
}

// Both programs on Wayland under a headless weston: they start, the daemon shows its own note (no
// notification service here) where the compositor puts it, and neither touches anything X11-only.
TEST_F(DesktopsE2E, BothProgramsUnderWayland) {
    if (!fs::exists("/usr/bin/weston"))
        GTEST_SKIP() << "weston is not installed (scripts/deps.sh installs it)";
    const std::string runtime = (session->root() / "run").string();
    Child weston;
    const int log = ::open((session->root() / "weston.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(
        weston.start("/usr/bin/weston",
                     {"--backend=headless-backend.so", "--socket=wl-cv5", "--idle-time=0", "--no-config",
                      // The screenshooter needs the debug protocols and a renderer it can read.
                      "--debug", "--use-pixman", "--width=800", "--height=500"},
                     session->env({{"XDG_RUNTIME_DIR", runtime}}), log, log));
    ::close(log);
    ASSERT_TRUE(waitFor([&] { return fs::exists(session->root() / "run/wl-cv5"); }, 15000)) << "no weston";
    const std::map<std::string, std::string> wayland = {
        {"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wl-cv5"}, {"DISPLAY", ""}};

    ASSERT_TRUE(session->token({"create", "--serial", "E2E1", "--label", "E2E", "--slot", "1"}));
    Child daemon;
    ASSERT_TRUE(startDaemon(daemon, wayland));
    // The removal's notice comes up in our own note.
    QTest::qWait(1500);
    ASSERT_TRUE(session->token({"remove", "--slot", "1"}));
    QTest::qWait(1500);
    EXPECT_TRUE(daemon.running()) << errorText();
    const char* shots = std::getenv("CV5_SCREENSHOT_DIR");
    if (shots && *shots && fs::exists("/usr/bin/weston-screenshooter")) {
        // It writes wayland-screenshot-<time>.png into its working folder.
        const fs::path into = session->root() / "shots";
        fs::create_directories(into);
        session->run("/bin/sh", {"-c", "cd '" + into.string() + "' && /usr/bin/weston-screenshooter"}, 10000,
                     {{"XDG_RUNTIME_DIR", runtime}, {"WAYLAND_DISPLAY", "wl-cv5"}});
        for (const auto& e : fs::directory_iterator(into))
            fs::copy_file(e.path(), fs::path(shots) / "register_wayland_notice.png",
                          fs::copy_options::overwrite_existing);
    }

    Child manager;
    const int err = ::open(errors().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_TRUE(manager.start(bin("CV5_Manager"), {}, session->env(wayland), -1, err));
    ::close(err);
    QTest::qWait(2500);
    EXPECT_TRUE(manager.running()) << errorText();
    manager.stop();
    stopDaemon(daemon, wayland);
    weston.stop();
    const std::string text = errorText();
    EXPECT_FALSE(warnsOfX11(text)) << text;
    EXPECT_EQ(text.find("qt.qpa.wayland"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to create"), std::string::npos) << text;
}

} // namespace
