/*
 * Starts the peer program as a child process and lets a test wait for it or end it. The
 * constructor spawns it with CreateProcessW on Windows or posix_spawn elsewhere, and keeps its pid
 * (plus, on Windows, its process handle). wait blocks or polls until the child exits and caches
 * the exit code. kill forces the child to end and then calls wait, and the destructor does the
 * same for a child still running. awaitHeld polls a named mutex until a peer has created it.
 */
#pragma once
// Runs the peer program (platform_peer.cpp, beside the test program) as a child the test can wait for
// or end: the one place where the tests start processes the way their own platform does.

#include "platform/instance.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Passed to posix_spawn so the child inherits the test's current environment, including variables
// set by TempEnv.
extern char** environ;
#endif

namespace cv5::test {

inline std::filesystem::path peerProgram() {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / "cv5_platform_peer.exe";
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "cv5_platform_peer";
#endif
}

class Peer {
public:
    explicit Peer(const std::vector<std::string>& args) {
#ifdef _WIN32
        std::wstring line = L"\"" + peerProgram().wstring() + L"\"";
        for (const auto& a : args) // the tests' own arguments need no quoting rules beyond this
            line += L" \"" + std::filesystem::path(a).wstring() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // If the call fails, pid_ stays -1 and started() reports false.
        if (CreateProcessW(peerProgram().wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &si, &pi)) {
            // The thread handle is not needed. The process handle is kept for wait, kill and the
            // destructor.
            CloseHandle(pi.hThread);
            process_ = pi.hProcess;
            pid_ = static_cast<long long>(pi.dwProcessId);
        }
#else
        const std::string program = peerProgram().string();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0)
            pid_ = pid;
#endif
    }
    ~Peer() {
        // The child is killed only if it started and no exit code has been cached yet.
        if (pid_ > 0 && exitCode_ < 0)
            kill();
#ifdef _WIN32
        if (process_)
            CloseHandle(process_);
#endif
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool started() const {
        return pid_ > 0;
    }
    long long pid() const {
        return pid_;
    }

    // The exit code; -1 when it did not end within the timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        // A cached code is returned again, and a peer that never started yields -1.
        if (exitCode_ >= 0 || pid_ <= 0)
            return exitCode_;
#ifdef _WIN32
        if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        exitCode_ = static_cast<int>(code);
#else
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        // WNOHANG turns waitpid into a poll, checked every 10 ms until the deadline passes.
        while (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child ended by a signal reports 128 plus the signal number: SIGKILL gives 137, the
        // same code kill sets on Windows.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
        return exitCode_;
    }

    void kill() {
#ifdef _WIN32
        TerminateProcess(process_, 137);
#else
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
#endif
        // Reaps the child and caches its code, so the destructor does not kill it again.
        wait();
    }

private:
    long long pid_ = -1;
    int exitCode_ = -1;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#endif
};

// Waits until some process holds the mutex of that name (a peer's "ready").
inline bool awaitHeld(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each check creates a mutex of that name and releases it at the end of the statement. The
        // peer's signalReady retries because such a check can briefly hold the mutex.
        if (cv5::platform::NamedMutex(name).alreadyExisted())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace cv5::test
