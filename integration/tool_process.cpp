/*
 * Starts a program with posix_spawnp, with its standard output and error both sent into one
 * close-on-exec pipe and its input taken from /dev/null when that opens. It then reads the pipe
 * into ToolResult::output until end of file, the deadline, or the caller's stop flag. Before every
 * poll it checks the deadline and then the stop flag, and either one kills the child with SIGKILL.
 * Once the spawn succeeds, the child is reaped with waitpid after the loop whatever ended it.
 */
#include "integration/tool_process.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cv5::integration {

namespace {

// Owns one descriptor, closed on reset or destruction; -1 means none, so resetting twice closes
// nothing twice.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

} // namespace

ToolResult runTool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
    ToolResult result;
    int pipeFds[2];
    // The pipe ends close in the child at exec, while the dup2 copies on 1 and 2 stay open,
    // because dup2 clears close-on-exec on the copy.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.output = "cannot start " + program + ": " + std::strerror(errno);
        return result;
    }
    Fd readEnd{pipeFds[0]}, writeEnd{pipeFds[1]};
    Fd devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};

    // The pointers point into program and args, which outlive the spawn; argv[0] is the program as
    // given and nullptr ends the array.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // If /dev/null could not be opened, the child keeps the caller's standard input.
    if (devNull.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, devNull.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never see end of file while the parent
    // itself still holds a writer.
    writeEnd.reset();
    devNull.reset();
    if (rc != 0) {
        result.output = "cannot start " + program + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;

    // steady_clock, so a change of the wall clock does not move the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (stop && stop->load()) {
            result.stopped = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // With a stop flag, each poll waits at most 50 ms: 3000 ms left waits 50, 20 ms left waits
        // 20.
        constexpr long kStopLook = 50;
        pollfd p{readEnd.fd, POLLIN, 0};
        const int n =
            ::poll(&p, 1, static_cast<int>(stop ? std::min(left.count(), kStopLook) : left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        // A poll timeout or error just loops; the next pass finds the deadline or the stop flag.
        if (n <= 0)
            continue; // the deadline decides
        const ssize_t got = ::read(readEnd.fd, buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Read returned 0 (every writer closed) or a non-EINTR error; waitpid below waits for the
        // child if it is still running.
        break; // end of output: the program closed it or ended
    }
    int status = 0;
    // Retries when a signal interrupts the wait; after SIGKILL this reaps the killed child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // After a timeout exitCode stays -1 even if the child had exited on its own; a child ended by
    // a signal also keeps -1.
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    if (result.timedOut)
        result.output += "\n" + program + " did not finish in time and was stopped";
    else if (result.stopped)
        result.output += "\n" + program + " was stopped as the program ends";
    return result;
}

} // namespace cv5::integration
