/*
 * Takes a per-user exclusive lock named by a text, so a second process can tell the name is taken.
 * The constructor checks the runtime folder, opens a lock file named by the encoded text and tries
 * flock without waiting. On success the descriptor stays in fd_, and the lock lasts until the
 * destructor closes it.
 */
#include "platform/instance.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace cv5::platform {

namespace {

// The folder runtimeDir() would use, for a message when it gave none.
std::string runtimeFolderName() {
    const char* d = std::getenv("XDG_RUNTIME_DIR");
    if (d && d[0] == '/')
        return std::string(d) + "/corvalin-cv5";
    return "/tmp/cv5-runtime-" + std::to_string(::geteuid());
}

} // namespace

NamedMutex::NamedMutex(std::string_view name) {
    const std::filesystem::path dir = runtimeDir();
    if (dir.empty()) {
        error_ = EACCES;
        failure_ = "the runtime folder " + runtimeFolderName() +
                   " cannot be used: it must be a folder of this user that no one else can open "
                   "(remove it, or set XDG_RUNTIME_DIR)";
        return;
    }
    if (!ensureDir(dir, 0700) || !isOwnedDir(dir)) {
        error_ = EACCES;
        failure_ = "the runtime folder " + dir.string() +
                   " cannot be used: it must be a folder of this user that no one else can write to";
        return;
    }
    const std::filesystem::path file = dir / ("mutex-" + safeFileName(name) + ".lock");
    // O_NOFOLLOW refuses a symlink placed at the lock path, and a missing file is created with
    // mode 0600.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = errno;
        failure_ = "cannot open the lock file " + file.string() + ": " + std::strerror(error_);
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
    // A lock held elsewhere is not a failure: failure_ stays empty, alreadyExisted_ is set, and
    // fd_ stays negative.
    if (error_ == EWOULDBLOCK)
        alreadyExisted_ = true;
    else
        failure_ = "cannot lock " + file.string() + ": " + std::strerror(error_);
}

NamedMutex::~NamedMutex() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace cv5::platform
