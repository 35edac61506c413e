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
    std::filesystem::path file_;
    bool watching_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Closing an inotify descriptor waits for the kernel's grace period (several
// milliseconds), so watches are kept for the next wait instead of closed.
class JournalWatch {
public:
    explicit JournalWatch(const std::filesystem::path& file)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), file_(file) {
        // A replaced or removed journal (its link count changes) wakes the waiter too.
        if (fd_ >= 0)
            watching_ = inotify_add_watch(fd_, file.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) >= 0;
        struct stat st {};
        if (watching_ && stat(file.c_str(), &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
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
    // The journal at the path is no longer the file watched (the folder was made again).
    bool stale() const {
        struct stat st {};
        return watching_ && (stat(file_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_);
    }
    const std::filesystem::path& file() const { return file_; }
    void drain() {
        std::array<char, 4096> buf;
        while (fd_ >= 0 && read(fd_, buf.data(), buf.size()) > 0) {
        }
    }

private:
    int fd_;
    std::filesystem::path file_;
    bool watching_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace cv5::vtoken
