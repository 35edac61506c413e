/*
 * Runs the manager as a child process and tracks it through the one pid it keeps. running and
 * waitExit both poll with WNOHANG. Once the child is reaped they set pid_ to -1, so the destructor
 * does not signal a pid that was already collected. If the child is still unreaped, the destructor
 * kills it and waits for it. waitForFile polls every 10 ms until a path exists or the time runs
 * out.
 */
#include "manager_process.h"

#include "process_spawn.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

namespace {
constexpr auto kPoll = std::chrono::milliseconds(10);
}

ManagerProcess::~ManagerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool ManagerProcess::start(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    pid_ = cv5test::spawnProcess(program, args, cv5test::environmentWith(env));
    return pid_ > 0;
}

bool ManagerProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // waitpid gives 0 while the child still runs. Any other result, whether reaped or an error,
    // clears pid_ and reports false.
    return ::waitpid(pid_, &status, WNOHANG) == 0 ? true : (pid_ = -1, false);
}

bool ManagerProcess::waitExit(int timeoutMs, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return true;
        }
        // On an error or when the time is up, pid_ is kept, so the destructor still kills the
        // child.
        if (r < 0 || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
    return false;
}

bool waitForFile(const std::string& path, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}
