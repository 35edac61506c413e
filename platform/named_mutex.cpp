#include "platform/instance.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace cv5::platform {

NamedMutex::NamedMutex(std::string_view name) {
    const std::filesystem::path dir = runtimeDir();
    if (dir.empty() || !ensureDir(dir, 0700) || !isOwnedDir(dir)) {
        error_ = EACCES;
        return;
    }
    const std::filesystem::path file = dir / ("mutex-" + safeFileName(name) + ".lock");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    // The file itself is never removed: unlinking a lock file while others wait on it splits the lock.
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        fd_ = fd;
        return;
    }
    error_ = errno;
    ::close(fd);
    if (error_ == EWOULDBLOCK)
        alreadyExisted_ = true;
}

NamedMutex::~NamedMutex() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace cv5::platform
