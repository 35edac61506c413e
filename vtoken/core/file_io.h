// Whole reads and writes at an offset, going on after a short transfer or an interruption.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace cv5::vtoken {

// Reads size bytes at offset; with got, an end of file before them is no error and got says how many.
inline bool readAllAt(int fd, uint8_t* data, size_t size, uint64_t offset, size_t* got = nullptr) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && got)
            break;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    if (got)
        *got = done;
    return true;
}

inline bool writeAllAt(int fd, const uint8_t* data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace cv5::vtoken
