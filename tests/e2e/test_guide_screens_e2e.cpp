// The pictures of the Certificate Register's user guide (docs/certificate-register.md), taken from the
// real daemon on a private X display; written only when CV5_SCREENSHOT_DIR is set.

#include "e2e_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace cv5e2e;
namespace fs = std::filesystem;

namespace {

class GuideE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("CV5_SCREENSHOT_DIR"))
            GTEST_SKIP() << "CV5_SCREENSHOT_DIR not set";
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/xwininfo"})
            if (!fs::exists(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
    }
    void open(bool withTray) {
        session = std::make_unique<Session>(withTray);
        ASSERT_TRUE(session->ok()) << session->failure();
        ASSERT_TRUE(session->writeSettings("[Others]\nshow_voruv_logo=1\nshow_msg=1\nshow_always=1\n"));
    }
    bool start(Child& d) { return d.start(bin("CV5_voruv"), {}, session->env()); }
    std::size_t icons() { return session->trayIcons().size(); }

    std::unique_ptr<Session> session;
};

// The pictures of the user guide: a notice in the tray, and the own notice window where there is no tray.
TEST_F(GuideE2E, TrayNoticeAndOwnNoticeWindow) {
    for (const bool withTray : {true, false}) {
        open(withTray);
        Child daemon;
        ASSERT_TRUE(start(daemon));
        if (withTray) {
            ASSERT_TRUE(waitFor([&] { return icons() == 1; }));
        }
        // The first insertion may come before the monitor runs (present at start: no notice); pulled and
        // inserted again, the token brings the notice in any case.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        ASSERT_TRUE(session->token({"create", "--serial", "GUIDE", "--label", "Guide", "--slot", "1"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(session->token({"remove", "--slot", "1"}));
        ASSERT_TRUE(session->token({"insert", "--serial", "GUIDE", "--slot", "1"}));
        if (withTray) {
            // Qt's balloon is a visible window of the daemon, wider than its icon.
            ASSERT_TRUE(waitFor([&] {
                for (const std::string& id : session->windowsOf(daemon.pid()))
                    if (session->isViewable(id) &&
                        session->run("/usr/bin/xwininfo", {"-id", id}).out.find("Width: 22\n") ==
                            std::string::npos)
                        return true;
                return false;
            }));
        } else {
            ASSERT_TRUE(waitFor([&] {
                for (const std::string& id :
                     session->windowsNamed("^BALLOON\\{0DA2708E-5114-41b5-80D8-719B76E078FB\\}$"))
                    if (session->isViewable(id))
                        return true;
                return false;
            }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // painted
        if (withTray)
            session->screenshot("register_tray_balloon.png", 320, 130);
        else
            session->screenshot("register_own_balloon.png", 320, 100);
        session.reset();
    }
}

} // namespace
