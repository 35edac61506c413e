#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cv5::platform {
namespace {

using Fd = UniqueFd;

bool writeAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The new file's permission bits: an existing file keeps its own.
mode_t modeFor(const std::filesystem::path& file, mode_t newFileMode) {
    struct stat old {};
    return ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : newFileMode;
}

// A temporary beside the file with the data and the mode; its path, or empty with errno set.
std::string writeTemporary(const std::filesystem::path& file, std::string_view data, mode_t mode, bool sync) {
    std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    int err = 0;
    if (!writeAll(fd.get(), data) || ::fchmod(fd.get(), mode) != 0 || (sync && ::fsync(fd.get()) != 0))
        err = errno;
    if (::close(fd.release()) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmpl.c_str());
        errno = err;
        return {};
    }
    return tmpl;
}

void syncFolder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

} // namespace

int replaceFileAtomically(const std::filesystem::path& file, std::string_view data, mode_t newFileMode) {
    const std::string tmp = writeTemporary(file, data, modeFor(file, newFileMode), true);
    if (tmp.empty())
        return errno;
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return err;
    }
    syncFolder(file.parent_path());
    return 0;
}

AtomicFileGroup::~AtomicFileGroup() {
    discard();
}

void AtomicFileGroup::discard() {
    for (const auto& p : pending_)
        ::unlink(p.temporary.c_str());
    pending_.clear();
}

int AtomicFileGroup::add(const std::filesystem::path& file, std::string_view data, mode_t newFileMode) {
    // Synced all at once at commit.
    std::string tmp = writeTemporary(file, data, modeFor(file, newFileMode), false);
    if (tmp.empty())
        return errno;
    pending_.push_back({file, std::move(tmp)});
    return 0;
}

int AtomicFileGroup::commit() {
    if (pending_.empty())
        return 0;
    std::set<std::filesystem::path> folders;
    for (const auto& p : pending_)
        folders.insert(p.file.parent_path());
    // One sync of each file system that holds them instead of one per file.
    std::set<dev_t> synced;
    for (const auto& f : folders) {
        Fd dir(::open(f.empty() ? "." : f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 ||
            (!synced.count(st.st_dev) && ::syncfs(dir.get()) != 0)) {
            const int err = errno;
            discard();
            return err;
        }
        synced.insert(st.st_dev);
    }
    int err = 0;
    std::size_t renamed = 0;
    for (; renamed < pending_.size(); ++renamed) {
        if (::rename(pending_[renamed].temporary.c_str(), pending_[renamed].file.c_str()) != 0) {
            err = errno;
            break;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(renamed));
    discard();
    for (const auto& f : folders)
        syncFolder(f);
    return err;
}

} // namespace cv5::platform
