#include "vtoken/core/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cv5::vtoken {

namespace {

constexpr const char* kStateFile = "state.bin";
constexpr const char* kTempFile = "state.tmp";
constexpr const char* kLockFile = "lock";
constexpr const char* kCounterFile = "generation";
constexpr const char* kJournalFile = "events";

class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

namespace {
template <class Id> Id fileId(const struct stat& st) {
    return Id{st.st_ino, static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
}
} // namespace

std::filesystem::path defaultStateDir() {
    if (const char* d = std::getenv("CV5_VTOKEN_DIR"); d && *d)
        return d;
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d)
        return std::filesystem::path(d) / "corvalin-cv5" / "vtoken";
    if (const char* d = std::getenv("HOME"); d && *d)
        return std::filesystem::path(d) / ".local" / "share" / "corvalin-cv5" / "vtoken";
    return {};
}

Store::Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

Store::~Store() {
    closeLocked();
}

std::string Store::lastError() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return error_;
}

CK_RV Store::fail(CK_RV rv, std::string why) {
    error_ = std::move(why);
    return rv;
}

void Store::closeLocked() {
    for (int* fd : {&counterFd_, &lockFd_, &dirFd_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool Store::readCounter(uint64_t& value) const {
    uint8_t b[8];
    ssize_t n;
    do {
        n = pread(counterFd_, b, sizeof b, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof b))
        return false;
    value = 0;
    for (int i = 0; i < 8; ++i)
        value |= uint64_t(b[i]) << (8 * i);
    return true;
}

bool Store::writeCounter(uint64_t value) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(value >> (8 * i));
    ssize_t n;
    do {
        n = pwrite(counterFd_, b, sizeof b, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof b);
}

CK_RV Store::open() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (opened_)
        return CKR_OK;
    if (dir_.empty())
        return fail(CKR_GENERAL_ERROR, "no token folder: set CV5_VTOKEN_DIR or HOME");
    CK_RV rv = openLocked(true);
    if (rv == CKR_OK)
        opened_ = true;
    return rv;
}

CK_RV Store::openLocked(bool create) {
    const std::string where = "token folder " + dir_.string();
    struct stat st {};
    if (lstat(dir_.c_str(), &st) != 0) {
        // Made only by the first open: a running process never brings back a folder someone removed.
        if (errno == ENOENT && !create)
            return fail(CKR_DEVICE_ERROR, "the " + where + " was removed");
        if (errno != ENOENT)
            return fail(CKR_DEVICE_ERROR, "cannot reach the " + where + ": " + std::strerror(errno));
        std::error_code ec;
        if (dir_.has_parent_path())
            std::filesystem::create_directories(dir_.parent_path(), ec);
        // Only this user may read the token's objects and PIN hashes.
        if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(CKR_DEVICE_ERROR, "cannot create the " + where + ": " + std::strerror(errno));
    }
    closeLocked();
    // Everything below is opened relative to this descriptor, so the folder checked is the folder used.
    dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ < 0)
        return fail(CKR_DEVICE_ERROR, "the " + where + " is not a folder (symbolic links are refused): " +
                                          std::strerror(errno));
    if (fstat(dirFd_, &st) != 0)
        return fail(CKR_DEVICE_ERROR, "cannot read the " + where + ": " + std::strerror(errno));
    // Another user who can write here could plant links to the victim's files or read the PIN hashes.
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0)
        return fail(CKR_DEVICE_ERROR,
                    "the " + where + " is refused: it must belong to you and no one else may write to it");
    const dev_t dev = st.st_dev;
    const ino_t ino = st.st_ino;
    stateId_ = {};

    auto openFile = [&](const char* name, int& fd) {
        fd = openat(dirFd_, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat fst {};
        if (fd >= 0 && fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode))
            return true;
        if (fd >= 0)
            close(fd);
        fd = -1;
        return false;
    };
    if (!openFile(kLockFile, lockFd_))
        return fail(CKR_DEVICE_ERROR, "cannot open " + (dir_ / kLockFile).string() + " as a plain file");
    if (!openFile(kCounterFile, counterFd_))
        return fail(CKR_DEVICE_ERROR, "cannot open " + (dir_ / kCounterFile).string() + " as a plain file");
    {
        FileLock lock(lockFd_);
        uint64_t counter = 0;
        if (!readCounter(counter) && !writeCounter(0))
            return fail(CKR_DEVICE_ERROR, "cannot write " + (dir_ / kCounterFile).string());
    }
    if (!journal_)
        journal_ = std::make_unique<Journal>(dir_ / kJournalFile);
    if (!journal_->open(dirFd_))
        return fail(CKR_DEVICE_ERROR, "cannot open " + (dir_ / kJournalFile).string() + " as a plain file");
    // Only a folder opened whole counts as the one in use.
    dirDev_ = dev;
    dirIno_ = ino;
    error_.clear();
    return CKR_OK;
}

CK_RV Store::checkFolderLocked() {
    struct stat st {};
    if (lstat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dirDev_ && st.st_ino == dirIno_)
        return CKR_OK;
    // Removed, or removed and made again: what this process cached belongs to the old folder and must
    // never be written over the new one.
    cached_.reset();
    return openLocked(false);
}

CK_RV Store::checkFolder() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_)
        return CKR_GENERAL_ERROR;
    return checkFolderLocked();
}

CK_RV Store::readStateBytesLocked(Bytes& data, bool& missing, struct stat& st) {
    const auto file = dir_ / kStateFile;
    missing = false;
    Fd fd(::openat(dirFd_, kStateFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT)
            return fail(CKR_DEVICE_ERROR, "cannot open " + file.string() + ": " + std::strerror(errno));
        missing = true;
        return CKR_OK;
    }
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(CKR_DEVICE_ERROR, file.string() + " is not a plain file");
    if (static_cast<uint64_t>(st.st_size) > kMaxStateFileSize)
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: larger than " +
                                          std::to_string(kMaxStateFileSize) + " bytes");
    // Read, never mapped: a file cut short from outside must give an error, not SIGBUS.
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = read(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(CKR_DEVICE_ERROR, "cannot read " + file.string());
        done += static_cast<size_t>(n);
    }
    return CKR_OK;
}

CK_RV Store::readFileLocked(std::shared_ptr<const State>& out) {
    const auto file = dir_ / kStateFile;
    Bytes data;
    bool missing = false;
    struct stat st {};
    if (CK_RV rv = readStateBytesLocked(data, missing, st); rv != CKR_OK)
        return rv;
    if (missing) {
        stateId_ = {};
        out = std::make_shared<const State>(); // no state yet: the defaults, until the first write
        return CKR_OK;
    }
    std::string why;
    auto decoded = decodeState(data, &why);
    if (!decoded)
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: " + why);
    stateId_ = fileId<FileId>(st);
    out = std::make_shared<const State>(std::move(*decoded));
    return CKR_OK;
}

CK_RV Store::refreshLocked(bool holdingFileLock) {
    // update() checks the folder before it takes the lock: reopening would drop the lock it holds.
    if (!holdingFileLock)
        if (CK_RV rv = checkFolderLocked(); rv != CKR_OK)
            return rv;
    // Writers raise the shared counter before they replace the file, so an
    // unchanged counter means an unchanged file. A counter that cannot be read
    // (the file was cut short from outside) means: read the file.
    uint64_t counter = 0;
    const bool counterOk = readCounter(counter);
    if (cached_ && counterOk && counter <= cached_->generation)
        return CKR_OK;
    std::shared_ptr<const State> fresh;
    if (CK_RV rv = readFileLocked(fresh); rv != CKR_OK)
        return rv;
    if (!counterOk || fresh->generation < counter) {
        // With no writer active, the counter is ahead (or gone) only because a writer died between
        // raising it and renaming its file, or the file was damaged: bring it back.
        if (holdingFileLock) {
            writeCounter(fresh->generation);
        } else if (flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            CK_RV rv = readFileLocked(fresh);
            if (rv == CKR_OK)
                writeCounter(fresh->generation);
            flock(lockFd_, LOCK_UN);
            if (rv != CKR_OK)
                return rv;
        }
    }
    cached_ = std::move(fresh);
    return CKR_OK;
}

CK_RV Store::current(std::shared_ptr<const State>& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_)
        return CKR_GENERAL_ERROR;
    CK_RV rv = refreshLocked(false);
    if (rv == CKR_OK) {
        out = cached_;
        error_.clear();
    }
    return rv;
}

CK_RV Store::writeStateLocked(const State& state) {
    const Bytes data = encodeState(state);
    const auto temp = dir_ / kTempFile;
    struct stat st {};
    {
        // A temporary left by a writer that died is ours to remove: we hold the lock.
        if (unlinkat(dirFd_, kTempFile, 0) != 0 && errno != ENOENT)
            return fail(CKR_DEVICE_ERROR, "cannot remove " + temp.string() + ": " + std::strerror(errno));
        Fd fd(::openat(dirFd_, kTempFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return fail(CKR_DEVICE_ERROR, "cannot create " + temp.string() + ": " + std::strerror(errno));
        if (!writeAll(fd.get(), data.data(), data.size()) || fsync(fd.get()) != 0 ||
            fstat(fd.get(), &st) != 0)
            return fail(CKR_DEVICE_ERROR, "cannot write " + temp.string() + ": " + std::strerror(errno));
    }
    if (!writeCounter(state.generation))
        return fail(CKR_DEVICE_ERROR, "cannot write " + (dir_ / kCounterFile).string());
    if (renameat(dirFd_, kTempFile, dirFd_, kStateFile) != 0)
        return fail(CKR_DEVICE_ERROR,
                    "cannot replace " + (dir_ / kStateFile).string() + ": " + std::strerror(errno));
    stateId_ = fstatat(dirFd_, kStateFile, &st, AT_SYMLINK_NOFOLLOW) == 0 ? fileId<FileId>(st) : FileId{};
    fsync(dirFd_);
    return CKR_OK;
}

CK_RV Store::update(const std::function<CK_RV(Transaction&)>& change) {
    return update(Look{}, change);
}

CK_RV Store::update(const Look& look, const std::function<CK_RV(Transaction&)>& change) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_)
        return CKR_GENERAL_ERROR;
    error_.clear();
    if (CK_RV rv = checkFolderLocked(); rv != CKR_OK)
        return rv;
    FileLock lock(lockFd_);
    // A state file replaced behind the counter's back (removed, or put back from elsewhere) is read
    // again rather than overwritten with what this process cached.
    struct stat st {};
    const FileId onDisk =
        fstatat(dirFd_, kStateFile, &st, AT_SYMLINK_NOFOLLOW) == 0 ? fileId<FileId>(st) : FileId{};
    if (!(onDisk == stateId_))
        cached_.reset();
    CK_RV rv = refreshLocked(true);
    if (rv != CKR_OK)
        return rv;
    if (look)
        if (const std::optional<CK_RV> result = look(*cached_))
            return *result;
    return changeLocked(change);
}

CK_RV Store::changeLocked(const std::function<CK_RV(Transaction&)>& change) {
    State next = *cached_;
    Transaction tx{next, {}, true, false};
    CK_RV rv = change(tx);
    const bool write = tx.write && (rv == CKR_OK || tx.writeOnError);

    std::vector<Event> before;
    std::vector<Event> after;
    for (const auto& e : tx.events)
        (e.beforeCommit ? before : after).push_back(e);
    journal_->append(before);
    if (write) {
        next.generation = cached_->generation + 1;
        CK_RV wrv = writeStateLocked(next);
        if (wrv != CKR_OK)
            return wrv;
        cached_ = std::make_shared<const State>(std::move(next));
    }
    journal_->append(after);
    return rv;
}

CK_RV Store::faults(std::vector<Fault>& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_)
        return CKR_GENERAL_ERROR;
    if (CK_RV rv = checkFolderLocked(); rv != CKR_OK)
        return rv;
    uint64_t counter = 0;
    if (cached_ && readCounter(counter) && counter <= cached_->generation) {
        out = cached_->faults;
        return CKR_OK;
    }
    // The file is only ever replaced by a rename: whatever is opened is one whole state. Only the
    // lengths on the way to the faults are looked at; the objects are not decoded or kept.
    Bytes data;
    bool missing = false;
    struct stat st {};
    if (CK_RV rv = readStateBytesLocked(data, missing, st); rv != CKR_OK)
        return rv;
    if (missing) {
        out.clear();
        return CKR_OK;
    }
    auto decoded = decodeFaults(data.data(), data.size());
    if (!decoded)
        return fail(CKR_DEVICE_ERROR, (dir_ / kStateFile).string() + " is damaged");
    out = std::move(*decoded);
    return CKR_OK;
}

} // namespace cv5::vtoken
