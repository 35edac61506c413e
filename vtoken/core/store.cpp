#include "vtoken/core/store.h"

#include "vtoken/core/file_io.h"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vtoken/core/crypto_context.h"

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

// A log is copied anew once its dead records outweigh the live ones, and not before it is this big.
constexpr uint64_t kCompactAbove = 1024 * 1024;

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
        if (dir_.has_parent_path()) {
            // The folder that holds the token folder is shared with the certificate stores, which refuse
            // one that others may write: made private whatever the umask.
            const std::filesystem::path parent = dir_.parent_path();
            if (parent.has_parent_path())
                std::filesystem::create_directories(parent.parent_path(), ec);
            ::mkdir(parent.c_str(), 0700);
        }
        // Only this user may read the token's objects and PIN hashes.
        if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(CKR_DEVICE_ERROR, "cannot create the " + where + ": " + std::strerror(errno));
    }
    // Set up before the folder is opened and checked: whatever changes after that is seen.
    watch_ = ChangeWatch::open(dir_);
    watchedLook_ = false;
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
    file_.reset();
    pos_ = {};
    legacy_ = false;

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
    {
        // A state file of the older whole-state form is carried over into a log once, here; a file
        // that cannot be read is left for the calls that follow to report.
        uint8_t magic[8];
        struct stat fst {};
        Fd fd(::openat(dirFd_, kStateFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() >= 0 && fstat(fd.get(), &fst) == 0 && S_ISREG(fst.st_mode) &&
            read(fd.get(), magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
            !isLogFile(magic, sizeof magic)) {
            FileLock lock(lockFd_);
            if (loadLocked() == CKR_OK && legacy_)
                writeWholeLocked(*std::shared_ptr<const State>(cached_));
        }
    }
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
    faultsKnown_ = false;
    return openLocked(false);
}

CK_RV Store::checkFolder() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_)
        return CKR_GENERAL_ERROR;
    return checkFolderLocked();
}

bool Store::sameFileLocked(const struct stat& st) const {
    struct stat held {};
    if (!file_ || legacy_ || fstat(file_->fd, &held) != 0 || held.st_dev != st.st_dev ||
        held.st_ino != st.st_ino || static_cast<uint64_t>(st.st_size) < pos_.end)
        return false;
    if (pos_.end <= kLogHeaderSize)
        return true;
    // Cut and written again in place: the last frame read is no longer where it was.
    uint8_t tail[8];
    if (!readAllAt(file_->fd, tail, sizeof tail, pos_.end - sizeof tail))
        return false;
    uint64_t sum = 0;
    for (int i = 0; i < 8; ++i)
        sum |= uint64_t(tail[i]) << (8 * i);
    return sum == pos_.lastSum;
}

CK_RV Store::loadLocked() {
    const auto file = dir_ / kStateFile;
    struct stat st {};
    if (fstatat(dirFd_, kStateFile, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return fail(CKR_DEVICE_ERROR, "cannot open " + file.string() + ": " + std::strerror(errno));
        // No state yet: the defaults, until the first write.
        cached_ = std::make_shared<const State>();
        file_.reset();
        pos_ = {};
        legacy_ = false;
        return CKR_OK;
    }
    if (!S_ISREG(st.st_mode))
        return fail(CKR_DEVICE_ERROR, file.string() + " is not a plain file");
    if (static_cast<uint64_t>(st.st_size) > kMaxStateFileSize)
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: larger than " +
                                          std::to_string(kMaxStateFileSize) + " bytes");
    if (!cached_ || !sameFileLocked(st))
        return loadWholeLocked(st);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == pos_.end)
        return CKR_OK;
    Bytes added(static_cast<size_t>(size - pos_.end));
    // Shorter than it was a moment ago only when a writer cut off a torn tail meanwhile: what is
    // there is read.
    size_t got = 0;
    if (!readAllAt(file_->fd, added.data(), added.size(), pos_.end, &got))
        return fail(CKR_DEVICE_ERROR, "cannot read " + file.string());
    added.resize(got);
    State next = *cached_;
    LogPosition pos = pos_;
    std::string why;
    if (!readFrames(next, added.data(), added.size(), pos, file_, why))
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: " + why);
    cached_ = std::make_shared<const State>(std::move(next));
    pos_ = pos;
    return CKR_OK;
}

CK_RV Store::loadWholeLocked(const struct stat& seen) {
    const auto file = dir_ / kStateFile;
    bool writable = true;
    int raw = ::openat(dirFd_, kStateFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0 && (errno == EACCES || errno == EROFS)) {
        writable = false;
        raw = ::openat(dirFd_, kStateFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (raw < 0) {
        if (errno == ENOENT)
            return loadLocked(); // replaced between the look and the open
        return fail(CKR_DEVICE_ERROR, "cannot open " + file.string() + ": " + std::strerror(errno));
    }
    auto held = std::make_shared<const StoredFile>(raw);
    struct stat st {};
    if (fstat(held->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(CKR_DEVICE_ERROR, file.string() + " is not a plain file");
    (void)seen;
    if (static_cast<uint64_t>(st.st_size) > kMaxStateFileSize)
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: larger than " +
                                          std::to_string(kMaxStateFileSize) + " bytes");
    // Read, never mapped: a file cut short from outside must give an error, not SIGBUS.
    Bytes data(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = read(held->fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(CKR_DEVICE_ERROR, "cannot read " + file.string());
        if (n == 0)
            break; // cut short meanwhile: what is there is judged below
        done += static_cast<size_t>(n);
    }
    data.resize(done);
    std::string why;
    if (!isLogFile(data.data(), data.size())) {
        auto decoded = decodeState(data, &why);
        if (!decoded)
            return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: " + why);
        cached_ = std::make_shared<const State>(std::move(*decoded));
        file_ = std::move(held);
        pos_ = {};
        legacy_ = true;
        writable_ = false;
        return CKR_OK;
    }
    const Bytes expected = encodeLogHeader({});
    if (data.size() < kLogHeaderSize ||
        !std::equal(expected.begin(), expected.end() - kLogIdSize, data.begin()))
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: unknown log version");
    State state;
    LogPosition pos{kLogHeaderSize, 0};
    const bool read =
        readFrames(state, data.data() + kLogHeaderSize, data.size() - kLogHeaderSize, pos, held, why);
    // The file's bytes are not kept: give their pages back rather than leave them under the summaries
    // made after them.
    Bytes().swap(data);
    malloc_trim(0);
    if (!read)
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: " + why);
    cached_ = std::make_shared<const State>(std::move(state));
    file_ = std::move(held);
    pos_ = pos;
    legacy_ = false;
    writable_ = writable;
    return CKR_OK;
}

CK_RV Store::refreshLocked(bool holdingFileLock) {
    if (!holdingFileLock) {
        // The events are taken before the look: a change made after them wakes the watch again.
        if (watch_) {
            const ChangeWatch::Seen seen = watch_->poll();
            if (seen == ChangeWatch::Seen::Nothing && watchedLook_ && cached_)
                return CKR_OK;
            if (seen == ChangeWatch::Seen::Moved)
                watch_ = ChangeWatch::open(dir_);
        }
        watchedLook_ = false;
        // update() checks the folder before it takes the lock: reopening would drop the lock it holds.
        if (CK_RV rv = checkFolderLocked(); rv != CKR_OK)
            return rv;
    }
    // Writers raise the shared counter before they write, so an unchanged counter means an unchanged
    // file. A counter that cannot be read (the file was cut short from outside) means: read the file.
    uint64_t counter = 0;
    const bool counterOk = readCounter(counter);
    watchedLook_ = !holdingFileLock && watch_;
    if (cached_ && counterOk && counter <= cached_->generation)
        return CKR_OK;
    if (CK_RV rv = loadLocked(); rv != CKR_OK) {
        watchedLook_ = false;
        return rv;
    }
    if (!counterOk || cached_->generation < counter) {
        // With no writer active, the counter is ahead (or gone) only because a writer died between
        // raising it and writing its frame, or the file was damaged: bring it back.
        if (holdingFileLock) {
            writeCounter(cached_->generation);
        } else if (flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            CK_RV rv = loadLocked();
            if (rv == CKR_OK)
                writeCounter(cached_->generation);
            flock(lockFd_, LOCK_UN);
            if (rv != CKR_OK) {
                watchedLook_ = false;
                return rv;
            }
        }
    }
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

std::shared_ptr<const State> Store::latest() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return opened_ ? cached_ : nullptr;
}

CK_RV Store::writeWholeLocked(const State& state) {
    FrameBuilder frame(state);
    Bytes record;
    for (const Token& t : state.tokens) {
        bool ok = true;
        t.objects.forEach([&](const Object& o) {
            if (!o.summary())
                frame.put(t, o);
            else if (ok && loadRecord(o, record))
                frame.putRecord(record);
            else
                ok = false;
        });
        if (!ok)
            return fail(CKR_DEVICE_ERROR, "cannot read " + (dir_ / kStateFile).string());
    }
    Bytes id(kLogIdSize);
    RAND_bytes_ex(cryptoContext(), id.data(), id.size(), 0);
    Bytes data = encodeLogHeader(id);
    const Bytes body = frame.finish();
    data.insert(data.end(), body.begin(), body.end());
    if (data.size() > kMaxStateFileSize)
        return fail(CKR_DEVICE_MEMORY, "the tokens' objects would take more than " +
                                           std::to_string(kMaxStateFileSize) + " bytes");
    const auto temp = dir_ / kTempFile;
    {
        // A temporary left by a writer that died is ours to remove: we hold the lock.
        if (unlinkat(dirFd_, kTempFile, 0) != 0 && errno != ENOENT)
            return fail(CKR_DEVICE_ERROR, "cannot remove " + temp.string() + ": " + std::strerror(errno));
        Fd fd(::openat(dirFd_, kTempFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return fail(CKR_DEVICE_ERROR, "cannot create " + temp.string() + ": " + std::strerror(errno));
        if (!writeAll(fd.get(), data.data(), data.size()) || fsync(fd.get()) != 0)
            return fail(CKR_DEVICE_ERROR, "cannot write " + temp.string() + ": " + std::strerror(errno));
    }
    if (!writeCounter(state.generation))
        return fail(CKR_DEVICE_ERROR, "cannot write " + (dir_ / kCounterFile).string());
    if (renameat(dirFd_, kTempFile, dirFd_, kStateFile) != 0)
        return fail(CKR_DEVICE_ERROR,
                    "cannot replace " + (dir_ / kStateFile).string() + ": " + std::strerror(errno));
    fsync(dirFd_);
    // Read back as every other process will read it: the objects become summaries of the new file.
    cached_.reset();
    return loadLocked();
}

CK_RV Store::commitLocked(const State& next) {
    if (!file_ || legacy_ || !writable_)
        return writeWholeLocked(next);
    FrameBuilder frame(next);
    Bytes record;
    bool ok = true;
    for (const Token& t : next.tokens) {
        auto put = [&](const ObjectTable::Ptr& o) {
            if (!o->summary())
                frame.put(t, *o);
            else if (ok && loadRecord(*o, record))
                frame.putRecord(record);
            else
                ok = false;
        };
        const Token* before = cached_->findToken(t.serial, t.id);
        if (!before) {
            t.objects.forEachPtr(put);
            continue;
        }
        t.objects.changesSince(before->objects, [&](CK_OBJECT_HANDLE h, const ObjectTable::Ptr& now) {
            if (now)
                put(now);
            else
                frame.remove(t, h);
        });
    }
    if (!ok)
        return fail(CKR_DEVICE_ERROR, "cannot read " + (dir_ / kStateFile).string());
    const Bytes data = frame.finish();
    if (pos_.end + data.size() > kMaxStateFileSize)
        return writeWholeLocked(next);
    const auto file = dir_ / kStateFile;
    if (!writeCounter(next.generation))
        return fail(CKR_DEVICE_ERROR, "cannot write " + (dir_ / kCounterFile).string());
    // Whatever lies past the last whole frame is the torn write of a writer that died.
    struct stat st {};
    if (fstat(file_->fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) > pos_.end &&
                                       ftruncate(file_->fd, static_cast<off_t>(pos_.end)) != 0))
        return fail(CKR_DEVICE_ERROR, "cannot write " + file.string() + ": " + std::strerror(errno));
    if (!writeAllAt(file_->fd, data.data(), data.size(), pos_.end) || fdatasync(file_->fd) != 0)
        return fail(CKR_DEVICE_ERROR, "cannot write " + file.string() + ": " + std::strerror(errno));
    // Read back as every other process reads it: the new objects become summaries of the file.
    State mine = *cached_;
    LogPosition pos = pos_;
    std::string why;
    if (!readFrames(mine, data.data(), data.size(), pos, file_, why) || pos.end != pos_.end + data.size())
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: " + why);
    cached_ = std::make_shared<const State>(std::move(mine));
    pos_ = pos;
    return maybeCompactLocked();
}

CK_RV Store::maybeCompactLocked() {
    if (pos_.end < kCompactAbove || pos_.end < 2 * cached_->storedBytes + kCompactAbove / 2)
        return CKR_OK;
    const std::shared_ptr<const State> keep = cached_;
    return writeWholeLocked(*keep);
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
    // again rather than written over with what this process cached.
    struct stat st {};
    const bool present = fstatat(dirFd_, kStateFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present ? !sameFileLocked(st) : file_ != nullptr)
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
        if (CK_RV wrv = commitLocked(next); wrv != CKR_OK)
            return wrv;
    }
    journal_->append(after);
    return rv;
}

CK_RV Store::faults(std::vector<Fault>& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_)
        return CKR_GENERAL_ERROR;
    if (cached_) {
        // Looks at the folder itself.
        if (CK_RV rv = refreshLocked(false); rv != CKR_OK)
            return rv;
        out = cached_->faults;
        return CKR_OK;
    }
    if (CK_RV rv = checkFolderLocked(); rv != CKR_OK)
        return rv;
    // A store that never read the state (a fault check before C_Initialize) reads only the last
    // frame's head and keeps no object.
    uint64_t counter = 0;
    const bool counterOk = readCounter(counter);
    if (faultsKnown_ && counterOk && counter <= faultsGeneration_) {
        out = faults_;
        return CKR_OK;
    }
    const auto file = dir_ / kStateFile;
    Fd fd(::openat(dirFd_, kStateFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0) {
        if (errno != ENOENT)
            return fail(CKR_DEVICE_ERROR, "cannot open " + file.string() + ": " + std::strerror(errno));
        out.clear();
        return CKR_OK;
    }
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(CKR_DEVICE_ERROR, file.string() + " is not a plain file");
    if (static_cast<uint64_t>(st.st_size) > kMaxStateFileSize)
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged: larger than " +
                                          std::to_string(kMaxStateFileSize) + " bytes");
    uint8_t header[kLogHeaderSize];
    const bool isLog = static_cast<uint64_t>(st.st_size) >= kLogHeaderSize &&
                       readAllAt(fd.get(), header, sizeof header, 0) && isLogFile(header, sizeof header);
    if (isLog) {
        State head;
        const uint64_t body = static_cast<uint64_t>(st.st_size) - kLogHeaderSize;
        auto read = [&](uint64_t offset, uint8_t* out, size_t n) {
            return offset + n <= body && readAllAt(fd.get(), out, n, kLogHeaderSize + offset);
        };
        if (!lastHead(read, body, head))
            return fail(CKR_DEVICE_ERROR, file.string() + " is damaged");
        faults_ = head.faults;
        faultsGeneration_ = head.generation;
        faultsKnown_ = true;
        out = faults_;
        return CKR_OK;
    }
    Bytes data(static_cast<size_t>(st.st_size));
    if (!readAllAt(fd.get(), data.data(), data.size(), 0))
        return fail(CKR_DEVICE_ERROR, "cannot read " + file.string());
    auto decoded = decodeFaults(data.data(), data.size());
    if (!decoded)
        return fail(CKR_DEVICE_ERROR, file.string() + " is damaged");
    out = std::move(*decoded);
    return CKR_OK;
}

} // namespace cv5::vtoken
