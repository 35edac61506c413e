/*
 * Replaces files by writing a hidden temporary ".<name>.<six characters>" beside the target under
 * an exclusive flock, then renaming it over the target, and removes temporaries that dead writers
 * left. writeTemporary is the step every writer shares. replaceFileAtomicallyAt fsyncs the
 * temporary and renames it at once, while AtomicFileGroup::add leaves it unsynced until commit
 * runs one syncfs per file system. targetOf turns a temporary's name back into its target's name,
 * which is how cleanup finds leftovers. The flock each writer holds until its entry is dropped is
 * how cleanup tells a live temporary from an abandoned one.
 */
#include "platform/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace cv5::platform {
namespace {

using Fd = UniqueFd;

constexpr std::size_t kSuffix = 6; // as mkstemp's "XXXXXX"
constexpr char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Loops because write may store only part of the buffer. An interrupted call is retried, and a
// write of zero bytes becomes EIO so the loop cannot spin forever. On false, errno holds the
// cause.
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

// The new file's permission bits: an existing regular file keeps its own.
mode_t modeFor(int dirFd, const std::string& name, mode_t newFileMode) {
    // With AT_SYMLINK_NOFOLLOW a symbolic link at name is not a regular file, so it gets
    // newFileMode. The mask keeps the setuid, setgid and sticky bits along with the permissions.
    struct stat old {};
    return ::fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)
               ? (old.st_mode & 07777)
               : newFileMode;
}

std::string randomSuffix() {
    unsigned char bytes[kSuffix];
    // If getrandom fails or returns short, a generator seeded from the monotonic clock, the
    // process id and a stack address fills the bytes instead. The names only need to differ, and
    // O_EXCL in writeTemporary catches any collision.
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long long x = static_cast<unsigned long long>(ts.tv_nsec) ^
                               (static_cast<unsigned long long>(::getpid()) << 32) ^
                               reinterpret_cast<unsigned long long>(&ts);
        for (auto& b : bytes) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string s;
    for (unsigned char b : bytes)
        s += kSuffixChars[b % (sizeof kSuffixChars - 1)];
    return s;
}

// The temporary name's file name, or empty when name is not one of ours.
std::string_view targetOf(std::string_view temporary) {
    // The shortest accepted name is nine characters: dot, one character, dot and the six-character
    // suffix. Example: ".config.json.aB3xYz" is 19 long, index 12 is the dot, and substr(1, 11)
    // yields "config.json".
    if (temporary.size() < 1 + 1 + 1 + kSuffix || temporary.front() != '.' ||
        temporary[temporary.size() - kSuffix - 1] != '.')
        return {};
    for (char c : temporary.substr(temporary.size() - kSuffix))
        if (std::string_view(kSuffixChars).find(c) == std::string_view::npos)
            return {};
    return temporary.substr(1, temporary.size() - kSuffix - 2);
}

// Writes a locked temporary beside name; empty with errno set on failure (nothing left behind).
std::string writeTemporary(int dirFd, const std::string& name, std::string_view data, mode_t mode, bool sync,
                           Fd& file) {
    std::string tmp;
    // O_EXCL makes a clash with an existing name fail with EEXIST, and only that error draws a new
    // suffix. After 100 clashes, or on any other error, the descriptor stays negative and errno
    // tells why.
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = "." + name + "." + randomSuffix();
        // The file is created 0600 so others cannot read partial contents. The final mode is set
        // by fchmod only after the data is in.
        file.reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() >= 0 || errno != EEXIST)
            break;
    }
    if (file.get() < 0)
        return {};
    int err = 0;
    // The lock is taken before any data is written, so a cleanup that reaches the file sees a live
    // writer. errno is saved because the unlinkat below may overwrite it.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || !writeAll(file.get(), data) ||
        ::fchmod(file.get(), mode) != 0 || (sync && ::fsync(file.get()) != 0))
        err = errno;
    if (err != 0) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        file.reset(-1);
        errno = err;
        return {};
    }
    return tmp;
}

Fd openFolderOf(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    return Fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

int replaceFileAtomicallyAt(int dirFd, const std::string& name, std::string_view data, mode_t newFileMode) {
    // Leftovers of earlier writers of this same name are removed first. Only those at least
    // kStaleTemporaryAge old are removed, so a writer that has just created its temporary but not
    // yet locked it is left alone.
    removeStaleTemporariesAt(
        dirFd, [&name](std::string_view target) { return target == name; }, kStaleTemporaryAge);
    Fd file;
    const std::string tmp = writeTemporary(dirFd, name, data, modeFor(dirFd, name, newFileMode), true, file);
    if (tmp.empty())
        return errno;
    // The rename swaps in the new contents in one step; on failure the temporary is unlinked so
    // nothing is left behind. The folder fsync afterwards makes the new directory entry durable.
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return err;
    }
    ::fsync(dirFd);
    return 0;
}

int replaceFileAtomically(const std::filesystem::path& file, std::string_view data, mode_t newFileMode) {
    const Fd dir = openFolderOf(file);
    if (dir.get() < 0)
        return errno;
    return replaceFileAtomicallyAt(dir.get(), file.filename().string(), data, newFileMode);
}

// Candidate names are collected and the stream closed before anything is unlinked, so no file is
// removed while readdir walks the folder.
std::size_t removeStaleTemporariesAt(int dirFd, const std::function<bool(std::string_view name)>& belongs,
                                     std::chrono::seconds minAge) {
    // A descriptor of its own, so that reading the folder moves no position of the caller's.
    DIR* d = ::fdopendir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d)
        return 0;
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view target = targetOf(e->d_name);
        if (!target.empty() && belongs(target))
            candidates.emplace_back(e->d_name);
    }
    ::closedir(d);
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    for (const auto& c : candidates) {
        // Opening without following links or blocking means a link or special file under a
        // temporary's name is skipped. Only regular files owned by the effective user go on.
        Fd f(::openat(dirFd, c.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (f.get() < 0 || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // Age is measured from the last modification time. With minAge 0, this check skips only a
        // file stamped in the future.
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - changed < minAge)
            continue;
        // A live writer holds its temporary locked.
        if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Still the file looked at under that name.
        struct stat named {};
        // The name may have been replaced between the open and the lock. Unlinking only when it
        // still leads to the same device and inode keeps a different file from being removed; the
        // lock is still held here.
        if (::fstatat(dirFd, c.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino)
            continue;
        if (::unlinkat(dirFd, c.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

std::size_t removeStaleTemporaries(const std::filesystem::path& file, std::chrono::seconds minAge) {
    const Fd dir = openFolderOf(file);
    if (dir.get() < 0)
        return 0;
    const std::string name = file.filename().string();
    return removeStaleTemporariesAt(
        dir.get(), [&name](std::string_view target) { return target == name; }, minAge);
}

AtomicFileGroup::~AtomicFileGroup() {
    discardFrom(0);
}

// Works from the back, so the entries added last go first. Each temporary is unlinked by name
// through its folder descriptor before its entry is popped. A count at or above size() does
// nothing.
void AtomicFileGroup::discardFrom(std::size_t count) {
    while (pending_.size() > count) {
        ::unlinkat(pending_.back().dir->get(), pending_.back().temporary.c_str(), 0);
        pending_.pop_back();
    }
}

int AtomicFileGroup::add(const std::filesystem::path& file, std::string_view data, mode_t newFileMode) {
    const Fd dir = openFolderOf(file);
    if (dir.get() < 0)
        return errno;
    return add(dir.get(), file.filename().string(), data, newFileMode);
}

// The group keeps its own duplicate of the folder descriptor, so callers may close theirs after
// add. Consecutive files in one folder, matched by device and inode, share one duplicate. Only the
// last entry is compared, which is why commit dedups folders again.
int AtomicFileGroup::add(int dirFd, const std::string& name, std::string_view data, mode_t newFileMode) {
    Pending p;
    struct stat st {
    }, last{};
    if (::fstat(dirFd, &st) != 0)
        return errno;
    if (!pending_.empty() && ::fstat(pending_.back().dir->get(), &last) == 0 && last.st_dev == st.st_dev &&
        last.st_ino == st.st_ino) {
        p.dir = pending_.back().dir;
    } else {
        p.dir = std::make_shared<Fd>(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (p.dir->get() < 0)
            return errno;
    }
    p.name = name;
    // Synced all at once at commit.
    p.temporary = writeTemporary(dirFd, name, data, modeFor(dirFd, name, newFileMode), false, p.file);
    if (p.temporary.empty())
        return errno;
    pending_.push_back(std::move(p));
    return 0;
}

// Reverses one rename. An exchange is swapped back, putting the old file under name and the new
// contents at the temporary; a created file moves back to the temporary. A Replaced entry stays
// replaced, and the state resets in every case.
void AtomicFileGroup::undo(Pending& p) {
    const char* tmp = p.temporary.c_str();
    const char* name = p.name.c_str();
    if (p.renamed == Pending::Renamed::Exchanged)
        ::renameat2(p.dir->get(), tmp, p.dir->get(), name, RENAME_EXCHANGE);
    else if (p.renamed == Pending::Renamed::Created)
        ::renameat(p.dir->get(), name, p.dir->get(), tmp);
    p.renamed = Pending::Renamed::No;
}

// Works in three phases: make every temporary durable, rename them in the order they were added,
// then either delete the old contents the exchanges left or undo the renames done so far. pending_
// is empty on every return, so the group can be reused.
int AtomicFileGroup::commit() {
    if (pending_.empty())
        return 0;
    // One sync of each file system that holds them instead of one per file; each folder once.
    std::set<dev_t> synced;
    std::set<std::pair<dev_t, ino_t>> folders;
    std::vector<int> folderFds;
    for (const auto& p : pending_) {
        struct stat st {};
        // syncfs flushes a whole file system, so it runs once per st_dev. A failure here comes
        // before any rename, so discarding every temporary leaves all files unchanged.
        if (::fstat(p.dir->get(), &st) != 0 || (!synced.count(st.st_dev) && ::syncfs(p.dir->get()) != 0)) {
            const int err = errno;
            discardFrom(0);
            return err;
        }
        synced.insert(st.st_dev);
        if (folders.insert({st.st_dev, st.st_ino}).second)
            folderFds.push_back(p.dir->get());
    }
    int err = 0;
    std::size_t done = 0;
    for (; done < pending_.size(); ++done) {
        Pending& p = pending_[done];
        struct stat old {};
        const bool exists = ::fstatat(p.dir->get(), p.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISDIR(old.st_mode)) {
            err = EISDIR; // an exchange would happily swap a folder out
            break;
        }
        // Exchanged, the old file stays at the temporary's name until all are in place.
        if (exists && ::renameat2(p.dir->get(), p.temporary.c_str(), p.dir->get(), p.name.c_str(),
                                  RENAME_EXCHANGE) == 0) {
            p.renamed = Pending::Renamed::Exchanged;
            continue;
        }
        // Reached when the target is missing or the exchange failed. An existing target is
        // replaced by a plain rename. A missing one is created with RENAME_NOREPLACE, so a file
        // that appears meanwhile is not overwritten. EINVAL on a missing target means the flag is
        // unsupported, and renameat is tried instead.
        if (::renameat2(p.dir->get(), p.temporary.c_str(), p.dir->get(), p.name.c_str(),
                        exists ? 0 : RENAME_NOREPLACE) != 0 &&
            (exists || errno != EINVAL ||
             ::renameat(p.dir->get(), p.temporary.c_str(), p.dir->get(), p.name.c_str()) != 0)) {
            err = errno;
            break;
        }
        // Example: targets a (existing, exchanged) and b (missing) become Exchanged and Created.
        // If c's rename then fails, done is 2 and undo walks b, then a.
        p.renamed = exists ? Pending::Renamed::Replaced : Pending::Renamed::Created;
    }
    if (err != 0) {
        while (done > 0)
            undo(pending_[--done]);
    } else {
        // What the exchanges left at the temporaries' names is the old contents.
        for (auto& p : pending_)
            if (p.renamed == Pending::Renamed::Exchanged)
                ::unlinkat(p.dir->get(), p.temporary.c_str(), 0);
        for (auto& p : pending_)
            p.temporary.clear();
    }
    for (const int fd : folderFds)
        ::fsync(fd);
    // After success every temporary was cleared, so all entries are erased here without any
    // unlink. After failure none was cleared, and the discardFrom below unlinks them all.
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [](const Pending& p) { return p.temporary.empty(); }),
                   pending_.end());
    discardFrom(0);
    return err;
}

} // namespace cv5::platform
