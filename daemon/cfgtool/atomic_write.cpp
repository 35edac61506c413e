#include "daemon/cfgtool/cfgtool.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

namespace cv5::daemon {

namespace {

// ".<file name>." followed by the six characters mkstemp put in place of "XXXXXX".
bool isTemporaryOf(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
        return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

// Temporaries of this file that a killed writer left: every writer holds the folder's lock while its
// temporary exists, so with the lock held any one found is stale. Only the user's own regular files go.
void removeStaleTemporaries(int dirFd, const std::string& fileName) {
    const std::string prefix = "." + fileName + ".";
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        return;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        if (!isTemporaryOf(e->d_name, prefix))
            continue;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(dirFd, e->d_name, 0);
    }
    ::closedir(d);
}

} // namespace

std::string writeFileAtomically(const std::string& file, const std::string& bytes) {
    namespace fs = std::filesystem;
    const fs::path target(file);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Writers of this folder take turns; the lock goes with the descriptor.
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        int rc;
        while ((rc = ::flock(dir.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc == 0)
            removeStaleTemporaries(dir.get(), target.filename().string());
    }
    const int err = platform::replaceFileAtomically(target, bytes, 0644);
    if (err == 0)
        return {};
    return "cannot write " + file + " through a temporary file in " + folder.string() + ": " +
           std::strerror(err);
}

} // namespace cv5::daemon
