// The end-to-end tests' world: a private Xvfb display (with trayer as the system tray when asked),
// a private set of locations (registry file, install folder with the daemon's settings file, stores,
// runtime folder, virtual token), and the real programs started as processes in it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "temp_dir.h"

namespace cv5e2e {

// A child process that is ended and reaped when this object goes.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, int stdoutFd = -1, int stderrFd = -1);
    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to timeoutMs for the end; the wait status when it ended.
    std::optional<int> waitExit(int timeoutMs);
    // SIGTERM, then SIGKILL after timeoutMs.
    void stop(int timeoutMs = 3000);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct RunResult {
    int status = -1; // exit status, or -1 when it did not end normally
    std::string out;
};

// The absolute position and size of a window.
struct WindowBox {
    std::string id;
    int x = 0, y = 0, w = 0, h = 0;
};

class Session {
public:
    // Starts Xvfb on a free display; with a tray, trayer too.
    explicit Session(bool withTray);
    ~Session();

    bool ok() const { return displayUp_ && (!withTray_ || trayUp_); }
    // Why ok() is false.
    const std::string& failure() const { return failure_; }
    const std::string& display() const { return display_; }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path installDir() const { return dir_.path() / "root/opt/cv5"; }

    // The daemon's settings file, written with cv5cfg (INI text).
    bool writeSettings(const std::string& ini);
    // The environment of every program of the session, with overrides.
    std::vector<std::string> env(const std::map<std::string, std::string>& overrides = {}) const;

    bool startTray();
    void stopTray();

    // Runs a program to its end (timeoutMs) and returns its status and standard output.
    RunResult run(const std::string& program, const std::vector<std::string>& args, int timeoutMs = 20000,
                  const std::map<std::string, std::string>& overrides = {});
    // cv5token with the session's token folder; PINs come from the environment.
    bool token(const std::vector<std::string>& args);

    // The daemon's icon windows embedded in trayer's panel.
    std::vector<WindowBox> trayIcons();
    // Top-level windows whose name matches the regular expression (xdotool search --name).
    std::vector<std::string> windowsNamed(const std::string& regex);
    // Windows of a process (its _NET_WM_PID).
    std::vector<std::string> windowsOf(pid_t pid);
    // Windows the X server lists as mapped (viewable).
    bool isViewable(const std::string& windowId);
    bool doubleClick(int x, int y);
    // A PNG of the whole screen into $CV5_SCREENSHOT_DIR (nothing when unset); with a size, only the
    // bottom-right corner of that size (where the tray and the notices are).
    void screenshot(const std::string& name, int cornerW = 0, int cornerH = 0);

private:
    bool startDisplay();

    cv5test::TempDir dir_;
    std::string failure_;
    std::string trayFailure_;
    bool withTray_;
    bool displayUp_ = false;
    bool trayUp_ = false;
    std::string display_;
    Child xvfb_;
    Child trayer_;
};

// Waits up to timeoutMs for cond, polling every 50 ms (generous: CI machines are busy).
template <typename Cond> bool waitFor(Cond cond, int timeoutMs = 20000);

std::string bin(const std::string& name);

} // namespace cv5e2e

#include <chrono>
#include <thread>
template <typename Cond> bool cv5e2e::waitFor(Cond cond, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
