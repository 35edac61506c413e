// What a blocked event wait sleeps on: an eventfd that C_Finalize signals
// once to release every waiter, and an inotify watch on the event journal.
#pragma once

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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
    explicit JournalWatch(const std::filesystem::path& file)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), file_(file) {
        follow();
    }
    ~JournalWatch() {
        if (fd_ >= 0)
            close(fd_);
    }
    JournalWatch(const JournalWatch&) = delete;
    JournalWatch& operator=(const JournalWatch&) = delete;

    int fd() const { return fd_; }
    // Whether the kernel watches the journal: then a wait needs no polling.
    bool watching() const { return watching_; }
    // Moves the watch to the journal now at the path when that is another file (the folder was
    // removed and made again) or when there was none to watch; a removed journal is polled for.
    void follow() {
        struct stat before {};
        const bool present = stat(file_.c_str(), &before) == 0;
        if (watching_ && present && before.st_dev == dev_ && before.st_ino == ino_)
            return;
        if (wd_ >= 0)
            inotify_rm_watch(fd_, wd_); // the kernel may have dropped it with the old file already
        wd_ = -1;
        watching_ = false;
        if (fd_ < 0 || !present)
            return;
        // A replaced or removed journal (its link count changes) wakes the waiter too.
        wd_ = inotify_add_watch(fd_, file_.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
        struct stat after {};
        // Watched only when the file watched is the one looked at; else the next wake-up tries again.
        watching_ = wd_ >= 0 && stat(file_.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
                    after.st_ino == before.st_ino;
        dev_ = before.st_dev;
        ino_ = before.st_ino;
    }
    void drain() {
        std::array<char, 4096> buf;
        while (fd_ >= 0 && read(fd_, buf.data(), buf.size()) > 0) {
        }
    }

private:
    int fd_;
    std::filesystem::path file_;
    int wd_ = -1;
    bool watching_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace cv5::vtoken
