/*
 * Builds the world the end-to-end tests run in and runs programs inside it. Child wraps one
 * spawned process: running() reaps it without blocking and keeps its wait status, and waitExit and
 * stop both rely on that. Session's constructor lays out a temporary tree, starts Xvfb (at most
 * twice) and, when asked, trayer, and stores in failure_ why ok() would be false. Every program
 * gets its environment from env(). run() is the single path for short-lived tools, so window
 * queries, clicks and screenshots all come from parsing the standard output of xdotool, xwininfo
 * or a helper program.
 */
#include "e2e_session.h"

#include "process_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace cv5e2e {

namespace fs = std::filesystem;

std::string bin(const std::string& name) {
    return cv5test::binPath(name);
}

// An object going out of scope still ends its process: SIGTERM first, then SIGKILL if it has not
// ended within 2 s.
Child::~Child() {
    stop(2000);
}

// Returns true when a pid was obtained; a negative stdoutFd or stderrFd means that output is
// discarded.
bool Child::start(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, int stdoutFd, int stderrFd) {
    // One /dev/null descriptor serves as standard input and as the fallback for both outputs; the
    // parent's copy is closed right after the spawn.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = cv5test::spawnProcess(program, args, env, devNull, stdoutFd >= 0 ? stdoutFd : devNull,
                                 stderrFd >= 0 ? stderrFd : devNull);
    ::close(devNull);
    // A status left from an earlier process must not make running() report the new one as already
    // ended.
    status_.reset();
    return pid_ > 0;
}

// Once waitpid has collected the child, its pid can no longer be waited on, so the status is
// cached in status_ and later calls answer from it. A waitpid error (-1) also reports not running,
// but sets no status.
bool Child::running() {
    if (pid_ <= 0 || status_)
        return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return false;
    }
    // 0 from WNOHANG means the child still runs.
    return r == 0;
}

// Polls running() every 50 ms through waitFor. A status is present only if the child was reaped
// within timeoutMs, so nullopt means it still runs.
std::optional<int> Child::waitExit(int timeoutMs) {
    if (pid_ <= 0)
        return std::nullopt;
    waitFor([this] { return !running(); }, timeoutMs);
    return status_;
}

// Nothing is sent when the process was never started, is already reaped or cannot be waited on.
void Child::stop(int timeoutMs) {
    if (!running())
        return;
    ::kill(pid_, SIGTERM);
    // If SIGTERM did not end it in time, SIGKILL follows and up to 5 s more are spent reaping it.
    if (!waitExit(timeoutMs)) {
        ::kill(pid_, SIGKILL);
        waitExit(5000);
    }
}

// The layout: root/etc/corvalin-cv5 holds the registry file, installDir() (root/opt/cv5) the
// settings file, data becomes XDG_DATA_HOME and run becomes XDG_RUNTIME_DIR (see env()).
Session::Session(bool withTray) : dir_("cv5e2e"), withTray_(withTray) {
    const fs::path r = dir_.path();
    fs::create_directories(r / "root/etc/corvalin-cv5");
    fs::create_directories(installDir());
    fs::create_directories(r / "data");
    fs::create_directories(r / "run");
    // The XDG base directory rules require the runtime folder to be private to its owner (mode
    // 0700).
    fs::permissions(r / "run", fs::perms::owner_all, fs::perm_options::replace);
    // The registry's Path value is installDir() with a trailing slash.
    std::ofstream(r / "root/etc/corvalin-cv5/HKLM.reg")
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Corvalin CV5]\n"
        << "\"Path\"=\"" << installDir().string()
        << "/\"\n\"Version\"=\"5.0.0\"\n"
        // The programs under test stay out of the user's own NSS databases.
        << "\"NssRegister\"=dword:00000000\n";

    // A busy machine may lose a start: each server gets a second chance.
    for (int attempt = 0; attempt < 2 && !displayUp_; ++attempt)
        displayUp_ = startDisplay();
    // Without a display nothing else is started, so ok() stays false and failure_ says why.
    if (!displayUp_) {
        failure_ = "Xvfb did not report a display";
        return;
    }
    // The virtual token folder gets two slots before any test program starts; the result is not
    // checked here.
    token({"init-dir", "--slots", "2"});
    // A tray that fails twice leaves displayUp_ true but trayUp_ false, so ok() is false;
    // trayFailure_ holds the second attempt's reason.
    if (withTray_ && !startTray() && !startTray())
        failure_ = trayFailure_ + " on " + display_ + ", twice";
}

bool Session::startDisplay() {
    // A retry first stops the Xvfb left from the failed attempt.
    xvfb_.stop();
    // Xvfb tells the display it chose through a pipe.
    int fds[2];
    // Both ends start close-on-exec so no other spawned program inherits them.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // F_DUPFD picks the lowest free descriptor at or above 3, so the copy cannot collide with the
    // standard descriptors the spawn sets up.
    const int writeEnd = ::fcntl(fds[1], F_DUPFD, 3); // without CLOEXEC: Xvfb must inherit it
    ::close(fds[1]);
    // -displayfd makes Xvfb choose a free display number itself and write it, newline-terminated,
    // to that descriptor.
    xvfb_.start("/usr/bin/Xvfb",
                {"-displayfd", std::to_string(writeEnd), "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                cv5test::environmentWith({}));
    ::close(writeEnd);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // One byte at a time, each with up to 20 s of waiting, until newline, end of file, error or
    // timeout. Example: Xvfb writes "7\n", so number is "7" and display_ becomes ":7".
    while (::poll(&p, 1, 20000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    // Nothing read means Xvfb failed or was too slow; the constructor then tries once more.
    if (number.empty())
        return false;
    display_ = ":" + number;
    return true;
}

Session::~Session() {
    // The tray goes first, while the X server it is a client of still runs.
    trayer_.stop();
    xvfb_.stop();
}

// The fixed entries point every XDG and program location into the temporary tree and set both
// token PINs. Overrides are applied last and win over them; {"DISPLAY", ""}, for example, leaves
// DISPLAY empty.
std::vector<std::string> Session::env(const std::map<std::string, std::string>& overrides) const {
    std::map<std::string, std::string> v = {
        {"DISPLAY", display_},
        {"QT_QPA_PLATFORM", "xcb"},
        {"CV5_ROOT", (root() / "root").string()},
        {"XDG_DATA_HOME", (root() / "data").string()},
        {"XDG_RUNTIME_DIR", (root() / "run").string()},
        {"CV5_VTOKEN_DIR", (root() / "data/vtoken").string()},
        {"CV5TOKEN_USER_PIN", "12345678"},
        {"CV5TOKEN_SO_PIN", "87654321"},
        {"LANG", "C.UTF-8"},
        // The desktop's session bus stays out: a notification service or a StatusNotifier tray of the
        // user's own would change where notices go. The tests that want one bring their own.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()},
    };
    // Qt's libraries keep no frame pointers, so the sanitizer's fast unwinding stops inside them and a
    // suppression by library cannot match; the real programs record whole stacks instead.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        v["ASAN_OPTIONS"] = std::string(asan) + ":fast_unwind_on_malloc=0";
    for (const auto& [k, val] : overrides)
        v[k] = val;
    return cv5test::environmentWith(v);
}

bool Session::startTray() {
    trayer_.stop();
    // trayer gets the session's environment, so it connects to display_.
    trayer_.start("/usr/bin/trayer",
                  {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24",
                   "--transparent", "false", "--SetDockType", "true"},
                  env());
    // The tray is there once its panel window exists; a trayer that ended gets no more waiting.
    waitFor([this] { return !trayer_.running() || !windowsNamed("^panel$").empty(); }, 15000);
    // Checked again after the wait, because waitFor also returns on timeout or when trayer has
    // ended.
    trayUp_ = trayer_.running() && !windowsNamed("^panel$").empty();
    if (!trayUp_)
        trayFailure_ = trayer_.running() ? "trayer showed no panel in 15 s" : "trayer ended";
    return trayUp_;
}

void Session::stopTray() {
    trayer_.stop();
    // With trayUp_ false, ok() stays false until startTray succeeds again.
    trayUp_ = false;
}

// The INI text reaches cv5cfg as its standard input through a file under root(), and cv5cfg writes
// installDir()/cv5cfg.ini. The wait has no time limit, and the result is true only on exit code 0.
bool Session::writeSettings(const std::string& ini) {
    const fs::path text = root() / "settings.txt";
    std::ofstream(text) << ini;
    const int in = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
    Child c;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = cv5test::spawnProcess(bin("cv5cfg"), {"write", (installDir() / "cv5cfg.ini").string()},
                                            env(), in, devNull, -1);
    ::close(in);
    ::close(devNull);
    int st = 0;
    return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Output is collected through a pipe until end of file or until timeoutMs has passed since the
// start, whichever comes first; standard error is discarded.
RunResult Session::run(const std::string& program, const std::vector<std::string>& args, int timeoutMs,
                       const std::map<std::string, std::string>& overrides) {
    RunResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return result;
    Child c;
    c.start(program, args, env(overrides), fds[1], -1);
    ::close(fds[1]);
    // One deadline covers both the reading and the wait for the exit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        // Each poll waits only for what is left of the deadline; a timeout or poll error ends the
        // reading.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // 0 is end of file: the child, and anything it passed the pipe to, has closed it.
        if (n <= 0)
            break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // The exit wait gets the rest of the deadline, but at least 100 ms. Example: with timeoutMs
    // 5000 and output ending after 1200 ms, it waits up to about 3800 ms. A child still running
    // then is stopped by c's destructor, and status stays -1.
    const auto st =
        c.waitExit(std::max<int>(100, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           end - std::chrono::steady_clock::now())
                                                           .count())));
    if (st && WIFEXITED(*st))
        result.status = WEXITSTATUS(*st);
    return result;
}

bool Session::token(const std::vector<std::string>& args) {
    // cv5token gets run()'s default of 20 s.
    return run(bin("cv5token"), args).status == 0;
}

std::vector<WindowBox> Session::trayIcons() {
    // The icons are the named windows below trayer's "panel" in the window tree.
    const std::string tree = run("/usr/bin/xwininfo", {"-root", "-tree"}, 5000).out;
    std::vector<WindowBox> icons;
    std::istringstream lines(tree);
    std::string line;
    // -1 while the scan is outside the panel's subtree.
    int panelIndent = -1;
    // Captures id, name, width, height, then the absolute X and Y printed after the relative
    // geometry. Example: 0x1a00007 "n": ("a" "b")  24x24+0+0  +776+576 gives w 24, h 24, x 776, y
    // 576.
    const std::regex win(
        R"re(^\s*(0x[0-9a-f]+) "([^"]*)": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    while (std::getline(lines, line)) {
        // Depth in xwininfo's tree shows only as indentation.
        const int indent = static_cast<int>(line.find_first_not_of(' '));
        if (line.find("\"panel\": (\"panel\" \"trayer\")") != std::string::npos) {
            panelIndent = indent;
            continue;
        }
        if (panelIndent < 0)
            continue;
        // A window line at the panel's depth or shallower lies outside its subtree, so the scan
        // waits for another panel line.
        if (indent <= panelIndent && line.find("0x") != std::string::npos) {
            panelIndent = -1;
            continue;
        }
        std::smatch m;
        // Only windows bearing the names of the two daemon programs the tests start count as
        // icons.
        if (std::regex_search(line, m, win) && (m[2] == "CV5_voruv" || m[2] == "certmoor"))
            icons.push_back({m[1], std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4])});
    }
    return icons;
}

namespace {
// xdotool prints one window id per line; blank lines are dropped, so no match gives an empty list.
std::vector<std::string> idLines(const std::string& out) {
    std::vector<std::string> ids;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            ids.push_back(line);
    return ids;
}
} // namespace

std::vector<std::string> Session::windowsNamed(const std::string& regex) {
    return idLines(run("/usr/bin/xdotool", {"search", "--name", regex}, 5000).out);
}

std::vector<std::string> Session::windowsOf(pid_t pid) {
    return idLines(run("/usr/bin/xdotool", {"search", "--pid", std::to_string(pid)}, 5000).out);
}

bool Session::isViewable(const std::string& windowId) {
    // An unmapped window, or an id xwininfo does not know, gives false.
    return run("/usr/bin/xwininfo", {"-id", windowId}, 5000).out.find("Map State: IsViewable") !=
           std::string::npos;
}

bool Session::doubleClick(int x, int y) {
    // Moves the pointer, then clicks button 1 twice, 80 ms apart; true when xdotool exits with 0.
    return run("/usr/bin/xdotool",
               {"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay", "80",
                "1"},
               5000)
               .status == 0;
}

void Session::screenshot(const std::string& name, int cornerW, int cornerH) {
    const char* dir = std::getenv("CV5_SCREENSHOT_DIR");
    // Screenshots are off unless CV5_SCREENSHOT_DIR is set and non-empty.
    if (!dir || !*dir)
        return;
    fs::create_directories(dir);
    std::vector<std::string> args{(fs::path(dir) / name).string()};
    // The region is x, y, width, height of the bottom-right corner. For example, 160 by 60 gives
    // 640 540 160 60; 800 x 600 matches Xvfb's -screen setting.
    if (cornerW > 0 && cornerH > 0) // the screen is 800 x 600
        for (int v : {800 - cornerW, 600 - cornerH, cornerW, cornerH})
            args.push_back(std::to_string(v));
    // The helper's result is ignored: a missing picture fails no test.
    run(bin("cv5_xshot"), args, 10000);
}

} // namespace cv5e2e
