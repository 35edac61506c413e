/*
 * Deletes leftover writer temporaries from the four certificate store folders. For each store it
 * opens the folder, takes the store's exclusive lock file, and unlinks every entry whose name
 * matches the temporary pattern and which is a regular file owned by the effective user.
 */
#include "daemon/monitor/stale_temporaries.h"

#include "platform/certstore.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv5::daemon {

namespace {

bool isUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isTemplateChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The folder's stale temporaries, with the store's lock held (every writer holds it while its
// temporaries exist).
std::size_t sweep(int dirFd) {
    // Locking the same .lock file as the writers keeps the temporary of a write in progress from
    // being deleted. O_NOFOLLOW refuses a symlinked lock file, and the flock is released when lock
    // closes.
    platform::UniqueFd lock(::openat(dirFd, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0)
        return 0;
    int rc;
    // flock blocks until the lock is free and is retried only when a signal interrupts it.
    while ((rc = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0)
        return 0;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // passed and dirFd stays with its owner.
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        return 0;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* e = ::readdir(d)) {
        if (!isStoreTemporaryName(e->d_name))
            continue;
        struct stat st {};
        // Symlinks, directories and files belonging to other users are left in place.
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (::unlinkat(dirFd, e->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}

} // namespace

bool isStoreTemporaryName(std::string_view name) {
    // "." + 40 hex digits + ".cer." or ".props." + 6 characters of mkstemp's template.
    constexpr std::size_t kHex = 40, kRandom = 6;
    // Example lengths: 1 + 40 + 5 + 6 = 52 for a .cer temporary and 1 + 40 + 7 + 6 = 54 for a
    // .props one.
    if (name.size() < 1 + kHex || name[0] != '.')
        return false;
    for (std::size_t i = 1; i <= kHex; ++i)
        if (!isUpperHex(name[i]))
            return false;
    std::string_view rest = name.substr(1 + kHex);
    for (std::string_view kind : {std::string_view(".cer."), std::string_view(".props.")}) {
        if (rest.size() == kind.size() + kRandom && rest.substr(0, kind.size()) == kind) {
            for (char c : rest.substr(kind.size()))
                if (!isTemplateChar(c))
                    return false;
            return true;
        }
    }
    return false;
}

std::size_t removeStaleStoreTemporaries() {
    std::size_t removed = 0;
    for (std::string_view name :
         {platform::kStoreMy, platform::kStoreRoot, platform::kStoreCa, platform::kStoreAddressBook}) {
        platform::CertStore store;
        if (!store.open(name))
            continue;
        platform::UniqueFd dir(
            ::open(store.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (dir.get() >= 0)
            removed += sweep(dir.get());
    }
    return removed;
}

} // namespace cv5::daemon
