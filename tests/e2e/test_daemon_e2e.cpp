// The real CV5_voruv (and certmoor) on a private X display with a real system tray (trayer).

#include "e2e_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <sys/wait.h>

using namespace cv5e2e;
namespace fs = std::filesystem;

namespace {

// show_always=1 keeps the icon shown without any token. A double-click starts exec_mgr_name, the
// fake_manager.sh script that open() writes into the install folder.
const char* kShowAlways = "[Others]\nshow_voruv_logo=1\nshow_msg=1\nshow_always=1\nexec_mgr_if_dbclcik=1\n"
                          "exec_mgr_name=fake_manager.sh\n";

// The icon only while a token is in: an insertion brings it.
const char* kIconWithTokens = "[Others]\nshow_voruv_logo=1\nshow_msg=1\nshow_always=0\n";

// Each test opens its own session through open(); SetUp only skips when a needed X tool is
// missing.
class DaemonE2E : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/xwininfo"})
            if (!fs::exists(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
    }

    // ASSERTs here only leave open(), so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void open(bool withTray, const char* settings = kShowAlways) {
        session = std::make_unique<Session>(withTray);
        ASSERT_TRUE(session->ok()) << session->failure();
        ASSERT_TRUE(session->writeSettings(settings));
        // The "manager program" of the settings: leaves a mark when it is started.
        const fs::path script = session->installDir() / "fake_manager.sh";
        // The script writes a manager-started file under root(), which the double-click test waits
        // for.
        std::ofstream(script) << "#!/bin/sh\necho started > \""
                              << (session->root() / "manager-started").string() << "\"\n";
        // owner_all (0700) makes the script executable.
        fs::permissions(script, fs::perms::owner_all);
    }

    bool startDaemon(Child& d, const std::vector<std::string>& args = {},
                     const std::string& program = "CV5_voruv") {
        // Output of the daemon is discarded; notices go to the message log and vanish after 500
        // ms.
        return d.start(bin(program), args,
                       session->env({{"CV5_MESSAGE_LOG", (session->root() / "messages.log").string()},
                                     {"CV5_AUTO_DISMISS_MS", "500"}}));
    }

    // Looks only for icons inside trayer's panel.
    bool iconShown() { return !session->trayIcons().empty(); }

    std::unique_ptr<Session> session;
};

TEST_F(DaemonE2E, IconInTrayAndDoubleClickStartsTheManager) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    Child daemon;
    ASSERT_TRUE(startDaemon(daemon));
    ASSERT_TRUE(waitFor([&] { return iconShown(); }));
    const WindowBox icon = session->trayIcons().front();
    // A visible icon is at least 16 pixels wide.
    EXPECT_GE(icon.w, 16);
    session->screenshot("e2e_tray_icon.png", 160, 60);
    // A loaded machine may take the first click before the icon is ready for it: a few tries.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        // Clicks the icon's centre. Example: an icon at 776,576 sized 24 x 24 is clicked at
        // 788,588.
        ASSERT_TRUE(session->doubleClick(icon.x + icon.w / 2, icon.y + icon.h / 2));
        // Each try waits up to 5 s for the script's mark.
        started = waitFor([&] { return fs::exists(session->root() / "manager-started"); }, 5000);
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(daemon.running());
}

// A window's absolute place and size, as xwininfo reports them.
std::optional<WindowBox> boxOf(Session& session, const std::string& id) {
    const std::string out = session.run("/usr/bin/xwininfo", {"-id", id}).out;
    // Finds the label and reads the number after it; stoi skips the spaces between them. Example:
    // "Width: 24" gives 24.
    auto field = [&out](const std::string& name) -> std::optional<int> {
        const auto at = out.find(name);
        if (at == std::string::npos)
            return std::nullopt;
        return std::stoi(out.substr(at + name.size()));
    };
    const auto x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
    const auto w = field("Width:"), h = field("Height:");
    // Any missing field means xwininfo did not describe the window, e.g. because it is gone.
    if (!x || !y || !w || !h)
        return std::nullopt;
    return WindowBox{id, *x, *y, *w, *h};
}

// The insertion itself brings the icon: the balloon waits until the icon has its place in the tray and
// then points at it (not at the corner of the screen).
TEST_F(DaemonE2E, InsertionBalloonInTheTray) {
    ASSERT_NO_FATAL_FAILURE(open(true, kIconWithTokens));
    Child daemon;
    ASSERT_TRUE(startDaemon(daemon));
    // Without a token and with show_always=0, no icon may appear once the daemon is up.
    std::this_thread::sleep_for(std::chrono::milliseconds(800)); // the monitor runs after timer 2
    ASSERT_FALSE(iconShown());
    // Inserting a virtual token into slot 1 is what brings the icon.
    ASSERT_TRUE(session->token({"create", "--serial", "E2E1", "--label", "E2E", "--slot", "1"}));
    ASSERT_TRUE(waitFor([&] { return iconShown(); }));
    // Qt's balloon is a visible window of the daemon other than its icon.
    std::optional<WindowBox> balloon;
    WindowBox icon;
    // Icons and windows are fetched again on each poll, since the icon can move while the tray
    // arranges itself.
    ASSERT_TRUE(waitFor([&] {
        const auto icons = session->trayIcons();
        if (icons.empty())
            return false;
        icon = icons.front();
        for (const std::string& id : session->windowsOf(daemon.pid())) {
            if (id == icon.id || !session->isViewable(id))
                continue;
            balloon = boxOf(*session, id);
            // Only a viewable window of the daemon that is wider than the icon counts as the
            // balloon.
            if (balloon && balloon->w > icon.w)
                return true;
        }
        return false;
    })) << "no balloon";
    session->screenshot("e2e_tray_balloon.png", 260, 110);
    // Its arrow points at the icon: the icon's centre lies within the balloon's width, and the balloon
    // touches the icon's row.
    const int iconX = icon.x + icon.w / 2;
    // 2 pixels of slack on each side of the balloon's width.
    EXPECT_GE(iconX, balloon->x - 2) << "balloon at " << balloon->x << "," << balloon->y;
    EXPECT_LE(iconX, balloon->x + balloon->w + 2) << "balloon at " << balloon->x << "," << balloon->y;
    // Whichever side the balloon is on, the gap is the distance between its edge and the icon's;
    // overlap makes it negative. Example: icon y 576 h 24, balloon y 470 h 100 gives max(470-600,
    // 576-570) = 6.
    const int gap = std::max(balloon->y - (icon.y + icon.h), icon.y - (balloon->y + balloon->h));
    EXPECT_LE(gap, 40) << "balloon at " << balloon->x << "," << balloon->y << ", icon at " << icon.x << ","
                       << icon.y;
}

TEST_F(DaemonE2E, TrayRestartedGivesTheIconBack) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    Child daemon;
    ASSERT_TRUE(startDaemon(daemon));
    ASSERT_TRUE(waitFor([&] { return iconShown(); }));
    // The daemon keeps running without a tray and must place its icon again once a new panel
    // exists.
    session->stopTray();
    ASSERT_TRUE(session->startTray());
    EXPECT_TRUE(waitFor([&] { return iconShown(); }));
    EXPECT_TRUE(daemon.running());
}

TEST_F(DaemonE2E, WithoutTrayTheOwnBalloonWindowShowsTheNotice) {
    ASSERT_NO_FATAL_FAILURE(open(false));
    Child daemon;
    ASSERT_TRUE(startDaemon(daemon));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(daemon.running());
    ASSERT_TRUE(session->token({"create", "--serial", "E2E2", "--label", "E2E", "--slot", "1"}));
    // Matches only the daemon's own balloon window, by its exact title.
    const std::string name = "^BALLOON\\{0DA2708E-5114-41b5-80D8-719B76E078FB\\}$";
    EXPECT_TRUE(waitFor([&] {
        for (const std::string& id : session->windowsNamed(name))
            if (session->isViewable(id))
                return true;
        return false;
    }));
    // The corner size matches the daemon's own balloon window at the bottom right.
    session->screenshot("e2e_own_balloon.png", 260, 90);
}

TEST_F(DaemonE2E, SilentStartShowsNoIcon) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    Child daemon;
    // -s starts the daemon without its icon, even with show_always=1.
    ASSERT_TRUE(startDaemon(daemon, {"-s"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(daemon.running());
    EXPECT_FALSE(iconShown());
}

TEST_F(DaemonE2E, SecondInstanceEndsAtOnceAndTheFirstStays) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    Child first;
    ASSERT_TRUE(startDaemon(first));
    ASSERT_TRUE(waitFor([&] { return iconShown(); }));
    for (const char* program : {"CV5_voruv"}) {
        // A second start must end with 0 within 5 s; a run() that times out would report -1.
        const RunResult second = session->run(bin(program), {}, 5000);
        EXPECT_EQ(second.status, 0);
    }
    EXPECT_TRUE(first.running());
    // Exactly one icon: the second start added none.
    EXPECT_EQ(session->trayIcons().size(), 1u);
    // The earlier edition has its own instance names: it runs beside the current one.
    Child earlier;
    ASSERT_TRUE(startDaemon(earlier, {}, "certmoor"));
    EXPECT_TRUE(waitFor([&] { return session->trayIcons().size() == 2; }));
}

TEST_F(DaemonE2E, TerminateSwitchEndsTheRunningDaemon) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    // No daemon: "-t" ends at once, needs no display and shows nothing.
    const RunResult alone = session->run(bin("CV5_voruv"), {"-t"}, 5000, {{"DISPLAY", ""}});
    EXPECT_EQ(alone.status, 0);

    Child daemon;
    ASSERT_TRUE(startDaemon(daemon));
    ASSERT_TRUE(waitFor([&] { return iconShown(); }));
    EXPECT_EQ(session->run(bin("CV5_voruv"), {"-t"}, 5000).status, 0);
    const auto st = daemon.waitExit(10000);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    // The icon leaves the tray along with the process.
    EXPECT_FALSE(iconShown());
}

TEST_F(DaemonE2E, UnknownOrConflictingSwitchesStartNothing) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    // Unknown or conflicting switches must each end with 0 within 5 s and leave no icon or window
    // behind.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-x"}, {"-i", "-u"}, {"-r", "-t"}}) {
        const RunResult r = session->run(bin("CV5_voruv"), args, 5000);
        EXPECT_EQ(r.status, 0) << args.front();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(iconShown());
    EXPECT_TRUE(session->windowsNamed("Certificate Register").empty());
}

// Certificates in the user's "MY" store folder.
int myStoreEntries(const Session& s) {
    // XDG_DATA_HOME in the session is root()/data, so this is the daemon's MY store folder.
    const fs::path dir = s.root() / "data/corvalin-cv5/certstores/MY";
    if (!fs::exists(dir))
        return 0;
    int n = 0;
    // Only .cer files count as certificates.
    for (const auto& e : fs::directory_iterator(dir))
        n += e.path().extension() == ".cer" ? 1 : 0;
    return n;
}

TEST_F(DaemonE2E, SigtermRunsTheOrderlyShutdownEvenWhenRepeated) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    // A token with a key pair and its certificate: registered in "MY" while the daemon runs.
    const fs::path work = session->root() / "pki";
    fs::create_directories(work);
    const std::string key = (work / "k.pem").string(), cert = (work / "c.pem").string(),
                      p12 = (work / "u.p12").string();
    ASSERT_EQ(session
                  ->run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                             "-out", cert, "-days", "30", "-subj", "/CN=E2E User"})
                  .status,
              0);
    ASSERT_EQ(session
                  ->run("/usr/bin/openssl", {"pkcs12", "-export", "-inkey", key, "-in", cert, "-passout",
                                             "pass:e2e", "-out", p12})
                  .status,
              0);
    ASSERT_TRUE(session->token({"create", "--serial", "E2E3", "--label", "E2E", "--slot", "1"}));
    // The PKCS#12 password reaches cv5token through the environment, not the command line.
    ASSERT_EQ(session
                  ->run(bin("cv5token"), {"import", "--serial", "E2E3", "--file", p12}, 20000,
                        {{"CV5TOKEN_P12_PASSWORD", "e2e"}})
                  .status,
              0);

    Child daemon;
    ASSERT_TRUE(startDaemon(daemon));
    // The registration in MY proves the daemon saw the token before the signals are sent.
    ASSERT_TRUE(waitFor([&] { return myStoreEntries(*session) > 0; }))
        << "the token's certificate was not registered";
    ASSERT_TRUE(waitFor([&] { return iconShown(); }));
    ::kill(daemon.pid(), SIGTERM);
    ::kill(daemon.pid(), SIGTERM);
    ::kill(daemon.pid(), SIGINT);
    const auto st = daemon.waitExit(15000);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st)) << "ended by a signal: " << (WIFSIGNALED(*st) ? WTERMSIG(*st) : 0);
    EXPECT_EQ(WIFEXITED(*st) ? WEXITSTATUS(*st) : -1, 0);
    // An orderly shutdown removes the token's certificates from MY.
    EXPECT_EQ(myStoreEntries(*session), 0);
    EXPECT_FALSE(iconShown());
}

TEST_F(DaemonE2E, ModuleMissingShowsTheMessageAndEnds) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    // A copy of the program without the token module beside it.
    const fs::path copy = session->root() / "bin-without-module";
    fs::create_directories(copy);
    fs::copy_file(bin("CV5_voruv"), copy / "CV5_voruv");
    Child daemon;
    // An empty LD_LIBRARY_PATH keeps the library search away from the build folders too.
    ASSERT_TRUE(daemon.start((copy / "CV5_voruv").string(), {},
                             session->env({{"CV5_MESSAGE_LOG", (session->root() / "messages.log").string()},
                                           {"CV5_AUTO_DISMISS_MS", "300"},
                                           {"LD_LIBRARY_PATH", ""}})));
    const auto st = daemon.waitExit(15000);
    ASSERT_TRUE(st.has_value()) << "the daemon did not end";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    std::ifstream log(session->root() / "messages.log");
    std::string line;
    // Only the first line of the message log is checked.
    std::getline(log, line);
    EXPECT_EQ(line, "error 11001");
}

} // namespace
