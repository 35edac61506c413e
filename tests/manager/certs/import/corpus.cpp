/*
 * Provides the folder of generated corpus files and rebuilds it with the generator script when its
 * "complete" stamp is missing or older than the script. Each process takes an exclusive flock on a
 * lock file in the root, builds into a folder named after its process id, then renames that folder
 * over the old one. Processes that wait for the lock then find the finished corpus. Failures go
 * through ADD_FAILURE and give back an empty path.
 */
#include "corpus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "vtoken_fixture.h"

namespace cv5test {

namespace fs = std::filesystem;

namespace {

fs::path scriptPath() {
    return CV5_IMPORT_CORPUS_SCRIPT;
}

fs::path corpusRoot() {
    const char* root = std::getenv("CV5_IMPORT_CORPUS_DIR");
    // An unset or empty CV5_IMPORT_CORPUS_DIR falls back to the root fixed at build time.
    return root && *root ? fs::path(root) : fs::path(CV5_IMPORT_CORPUS_ROOT);
}

bool upToDate(const fs::path& dir) {
    std::error_code ec;
    const auto stamp = fs::last_write_time(dir / "complete", ec);
    if (ec)
        return false;
    const auto script = fs::last_write_time(scriptPath(), ec);
    // The corpus counts as stale when the script is newer than the stamp, or when either time
    // cannot be read.
    return !ec && script <= stamp;
}

class FileLock {
public:
    // flock blocks until other holders close their descriptors, and the lock is released only when
    // the destructor closes fd_.
    explicit FileLock(const fs::path& p) : fd_(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

} // namespace

fs::path corpusDir() {
    const fs::path root = corpusRoot();
    const fs::path dir = root / "files";
    std::error_code ec;
    fs::create_directories(root, ec);
    FileLock lock(root / "lock");
    // The check runs under the lock, so a process that waited finds the corpus another process has
    // just made.
    if (upToDate(dir))
        return dir;
    const fs::path fresh = root / ("files.new." + std::to_string(::getpid()));
    fs::remove_all(fresh, ec);
    const RunResult r = runProgram("/bin/sh", {scriptPath().string(), fresh.string()});
    if (r.exitCode != 0) {
        ADD_FAILURE() << "make_corpus.sh failed: " << r.output;
        return {};
    }
    fs::remove_all(dir, ec);
    fs::rename(fresh, dir, ec);
    if (ec) {
        ADD_FAILURE() << "cannot place the corpus: " << ec.message();
        return {};
    }
    return dir;
}

std::string corpusFile(const std::string& name) {
    return (corpusDir() / name).string();
}

} // namespace cv5test
