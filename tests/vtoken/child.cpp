/*
 * Starts a program with its stdout going into a pipe, reads that output line by line with a time
 * limit, and reaps the process at most once. readLine keeps bytes past a newline in buffer_ for
 * the next call; wait stores the status, so later calls and the destructor reuse it.
 */
#include "child.h"

#include "process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace cv5test {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_ = spawnProcess(program, args, environmentWith(env), -1, fds[1]);
    // The parent closes the write end so reads see end of file once the child exits.
    close(fds[1]);
    out_ = fds[0];
}

Child::~Child() {
    // A child not yet reaped is killed and reaped, so no zombie is left.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0)
        close(out_);
}

std::optional<std::string> Child::readLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // A zero wait still takes what the pipe already holds (the drain after a kill relies on it).
        pollfd p{out_, POLLIN, 0};
        // The remaining time is clamped at 0, so a passed deadline polls without blocking.
        int r = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        char buf[1024];
        ssize_t n = read(out_, buf, sizeof buf);
        // End of file or a read error ends output like a timeout; bytes without a newline stay in
        // buffer_ and are not returned.
        if (n <= 0)
            return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

int Child::wait() {
    if (pid_ <= 0)
        return -1;
    if (!reaped_) {
        // Retries a wait interrupted by a signal; reaped_ keeps a second waitpid from running.
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Child::kill(int signal) {
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, signal);
}

} // namespace cv5test
