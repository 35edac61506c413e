/*
 * Keeps a process-wide table from drive letters to folders, and reads a file below a root without
 * leaving it. The table is a function-local static map keyed by upper-case letter, and every
 * access takes g_drivesMutex. readFileBeneath splits the relative path and walks it one descriptor
 * at a time with openat and O_NOFOLLOW, holding each folder only until the next one is open. It
 * then reads the final regular file under a size limit checked before and during the read.
 * Failures are reported as a BeneathError through the optional out pointer.
 */
#include "platform/drives.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cv5::platform {

namespace {

std::mutex g_drivesMutex;
std::map<char16_t, std::filesystem::path>& drives() {
    static std::map<char16_t, std::filesystem::path> map;
    return map;
}

// Folds a-z to A-Z so both cases share one map entry. Anything outside the ASCII letters has no
// key, and callers then do nothing or return nullopt.
std::optional<char16_t> driveKey(char16_t letter) {
    if (letter >= u'a' && letter <= u'z')
        return static_cast<char16_t>(letter - u'a' + u'A');
    if (letter >= u'A' && letter <= u'Z')
        return letter;
    return std::nullopt;
}

// Owns one descriptor and closes it when destroyed, with -1 meaning none. It is move-only so a
// descriptor is closed exactly once.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Swapping hands the old descriptor to other, whose destructor then closes it.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Why openat(dir, name) failed; a symbolic link shows as ELOOP, or as ENOTDIR where a folder was asked.
BeneathError openError(int dir, const char* name, int err) {
    struct stat st {};
    // The fstatat check tells a symbolic link apart from a component that is missing or not a
    // folder. Without a folder descriptor, as for the root, errno alone decides.
    if ((err == ELOOP || err == ENOTDIR) && dir >= 0 && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return BeneathError::Symlink;
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return BeneathError::Missing;
    case ELOOP: // O_NOFOLLOW met a symbolic link
        return BeneathError::Symlink;
    default:
        return BeneathError::Unreadable;
    }
}

std::optional<std::string> failed(BeneathError* error, BeneathError what) {
    if (error)
        *error = what;
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> driveRoot(char16_t letter) {
    const auto key = driveKey(letter);
    if (!key)
        return std::nullopt;
    std::lock_guard lock(g_drivesMutex);
    const auto it = drives().find(*key);
    if (it == drives().end())
        return std::nullopt;
    return it->second;
}

void setDriveRoot(char16_t letter, const std::filesystem::path& root) {
    const auto key = driveKey(letter);
    if (!key)
        return;
    std::lock_guard lock(g_drivesMutex);
    // An empty root removes the letter, so no letter ever maps to an empty path.
    if (root.empty())
        drives().erase(*key);
    else
        drives()[*key] = root;
}

void clearDriveRoots() {
    std::lock_guard lock(g_drivesMutex);
    drives().clear();
}

std::optional<std::string> readFileBeneath(const std::filesystem::path& root, std::string_view relative,
                                           std::size_t maxBytes, BeneathError* error) {
    if (error)
        *error = BeneathError::None;
    if (relative.empty() || relative.front() == '/')
        return failed(error, BeneathError::BadName);

    std::vector<std::string> parts;
    // start runs up to size inclusive so the last part is taken. For example, "a//./b/c" yields a,
    // b and c, and "a/" yields a alone.
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t slash = std::min(relative.find('/', start), relative.size());
        const std::string_view part = relative.substr(start, slash - start);
        // ".." is refused anywhere, even where it would stay inside root.
        if (part == "..")
            return failed(error, BeneathError::BadName);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = slash + 1;
    }
    // Input such as "." or "./" leaves nothing to open.
    if (parts.empty())
        return failed(error, BeneathError::BadName);

    // The root is opened following links, as the header allows; only the components below it are
    // checked.
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return failed(error, openError(-1, nullptr, errno));
    // Every part but the last must be a folder, opened relative to the one before it.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            return failed(error, openError(dir.get(), parts[i].c_str(), errno));
        // The move swaps descriptors, so next's destructor closes the previous folder.
        dir = std::move(next);
    }
    // O_NONBLOCK: a pipe put in place of the file must not stall the reader.
    Fd file(
        ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return failed(error, openError(dir.get(), parts.back().c_str(), errno));
    struct stat st {};
    // fstat on the open descriptor checks the very file that is read, not whatever the name points
    // to later.
    if (::fstat(file.get(), &st) != 0)
        return failed(error, BeneathError::Unreadable);
    if (!S_ISREG(st.st_mode))
        return failed(error, BeneathError::NotRegular);
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return failed(error, BeneathError::TooLarge);

    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed(error, BeneathError::Unreadable);
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // st_size was checked at open, but the file may grow while it is read, so the total is
        // checked again after each chunk.
        if (bytes.size() > maxBytes) // it grew while being read
            return failed(error, BeneathError::TooLarge);
    }
    return bytes;
}

} // namespace cv5::platform
