#include "vtoken/core/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
    if (counter_)
        munmap(const_cast<uint64_t*>(counter_), sizeof(uint64_t));
    if (counterFd_ >= 0)
        close(counterFd_);
    if (lockFd_ >= 0)
        close(lockFd_);
}

CK_RV Store::open() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (opened_)
        return CKR_OK;
    if (dir_.empty())
        return CKR_GENERAL_ERROR;
    std::error_code ec;
    const bool existed = std::filesystem::exists(dir_, ec);
    std::filesystem::create_directories(dir_, ec);
    // Only this user may read the token's objects and PIN hashes.
    if (!existed)
        chmod(dir_.c_str(), 0700);
    if (!std::filesystem::is_directory(dir_, ec))
        return CKR_DEVICE_ERROR;
    lockFd_ = ::open((dir_ / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0)
        return CKR_DEVICE_ERROR;
    counterFd_ = ::open((dir_ / kCounterFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (counterFd_ < 0)
        return CKR_DEVICE_ERROR;
    {
        FileLock lock(lockFd_);
        struct stat st {};
        if (fstat(counterFd_, &st) != 0)
            return CKR_DEVICE_ERROR;
        if (st.st_size < static_cast<off_t>(sizeof(uint64_t)) && ftruncate(counterFd_, sizeof(uint64_t)) != 0)
            return CKR_DEVICE_ERROR;
    }
    void* map = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, counterFd_, 0);
    if (map == MAP_FAILED)
        return CKR_DEVICE_ERROR;
    counter_ = static_cast<volatile uint64_t*>(map);
    journal_ = std::make_unique<Journal>(dir_ / kJournalFile);
    if (!journal_->open())
        return CKR_DEVICE_ERROR;
    opened_ = true;
    return CKR_OK;
}

CK_RV Store::readFileLocked(std::shared_ptr<const State>& out) {
    const auto file = dir_ / kStateFile;
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT)
            return CKR_DEVICE_ERROR;
        out = std::make_shared<const State>(); // no state yet: the defaults, until the first write
        return CKR_OK;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return CKR_DEVICE_ERROR;
    Bytes data(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = read(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return CKR_DEVICE_ERROR;
        done += static_cast<size_t>(n);
    }
    auto decoded = decodeState(data);
    if (!decoded)
        return CKR_DEVICE_ERROR;
    out = std::make_shared<const State>(std::move(*decoded));
    return CKR_OK;
}

CK_RV Store::refreshLocked(bool holdingFileLock) {
    // Writers raise the shared counter before they replace the file, so an
    // unchanged counter means an unchanged file: no system call at all.
    const uint64_t counter = __atomic_load_n(counter_, __ATOMIC_ACQUIRE);
    if (cached_ && counter <= cached_->generation)
        return CKR_OK;
    std::shared_ptr<const State> fresh;
    if (CK_RV rv = readFileLocked(fresh); rv != CKR_OK)
        return rv;
    if (fresh->generation < counter) {
        // With no writer active, the counter is ahead only because a writer
        // died between raising it and renaming its file: bring it back.
        if (holdingFileLock) {
            __atomic_store_n(counter_, fresh->generation, __ATOMIC_RELEASE);
        } else if (flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            CK_RV rv = readFileLocked(fresh);
            if (rv == CKR_OK)
                __atomic_store_n(counter_, fresh->generation, __ATOMIC_RELEASE);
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
    if (rv == CKR_OK)
        out = cached_;
    return rv;
}

CK_RV Store::writeStateLocked(const State& state) {
    const Bytes data = encodeState(state);
    const auto temp = dir_ / kTempFile;
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return CKR_DEVICE_ERROR;
        if (!writeAll(fd.get(), data.data(), data.size()) || fsync(fd.get()) != 0)
            return CKR_DEVICE_ERROR;
    }
    __atomic_store_n(counter_, state.generation, __ATOMIC_RELEASE);
    if (rename(temp.c_str(), (dir_ / kStateFile).c_str()) != 0)
        return CKR_DEVICE_ERROR;
    Fd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0)
        fsync(dirFd.get());
    return CKR_OK;
}

CK_RV Store::update(const std::function<CK_RV(Transaction&)>& change) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_)
        return CKR_GENERAL_ERROR;
    FileLock lock(lockFd_);
    CK_RV rv = refreshLocked(true);
    if (rv != CKR_OK)
        return rv;
    return changeLocked(change);
}

CK_RV Store::update(const Look& look, const std::function<CK_RV(Transaction&)>& change) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_)
        return CKR_GENERAL_ERROR;
    FileLock lock(lockFd_);
    CK_RV rv = refreshLocked(true);
    if (rv != CKR_OK)
        return rv;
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
    if (cached_ && __atomic_load_n(counter_, __ATOMIC_ACQUIRE) <= cached_->generation) {
        out = cached_->faults;
        return CKR_OK;
    }
    // The file is only ever replaced by a rename: whatever is opened is one whole state.
    Fd fd(::open((dir_ / kStateFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT)
            return CKR_DEVICE_ERROR;
        out.clear();
        return CKR_OK;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return CKR_DEVICE_ERROR;
    // Mapped, not read: the faults sit behind all objects, and only the lengths on the way are looked at.
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0) : nullptr;
    if (map == MAP_FAILED)
        return CKR_DEVICE_ERROR;
    auto decoded = decodeFaults(static_cast<const uint8_t*>(map), size);
    if (map)
        munmap(map, size);
    if (!decoded)
        return CKR_DEVICE_ERROR;
    out = std::move(*decoded);
    return CKR_OK;
}

} // namespace cv5::vtoken
