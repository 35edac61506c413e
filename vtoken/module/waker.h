// What a blocked event wait sleeps on: an eventfd that C_Finalize signals
// once to release every waiter, and an inotify watch on the event journal.
#pragma once

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>

namespace cv5::vtoken {

class Waker {
public:
    Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Waker() {
        if (fd_ >= 0)
            close(fd_);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    int fd() const { return fd_; }
    // Never read back: the descriptor stays readable so that every waiter sees it.
    void signal() {
        uint64_t one = 1;
        ssize_t n = write(fd_, &one, sizeof one);
        (void)n;
    }

private:
    int fd_;
};

// Closing an inotify descriptor waits for the kernel's grace period (several
// milliseconds), so watches are kept for the next wait instead of closed.
class JournalWatch {
public:
    explicit JournalWatch(const std::filesystem::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0)
            inotify_add_watch(fd_, file.c_str(), IN_MODIFY);
    }
    ~JournalWatch() {
        if (fd_ >= 0)
            close(fd_);
    }
    JournalWatch(const JournalWatch&) = delete;
    JournalWatch& operator=(const JournalWatch&) = delete;

    int fd() const { return fd_; }
    void drain() {
        std::array<char, 4096> buf;
        while (fd_ >= 0 && read(fd_, buf.data(), buf.size()) > 0) {
        }
    }

private:
    int fd_;
};

} // namespace cv5::vtoken
