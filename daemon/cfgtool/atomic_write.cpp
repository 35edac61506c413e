#include "daemon/cfgtool/cfgtool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

namespace cv5::daemon {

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
        // Every cv5cfg writer holds this lock while its temporary exists: any one found now is stale.
        if (rc == 0)
            platform::removeStaleTemporariesAt(
                dir.get(), [name = target.filename().string()](std::string_view t) { return t == name; },
                std::chrono::seconds(0));
    }
    const int err = platform::replaceFileAtomically(target, bytes, 0644);
    if (err == 0)
        return {};
    return "cannot write " + file + " through a temporary file in " + folder.string() + ": " +
           std::strerror(err);
}

} // namespace cv5::daemon
