// An eventfd that C_Finalize signals once to release every blocked event wait.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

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

} // namespace cv5::vtoken
