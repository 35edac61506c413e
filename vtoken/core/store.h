// The state directory shared by every process of the user: the state file
// (a log of changes appended under an exclusive lock, and now and then
// replaced atomically by a compact copy), a shared generation counter so that
// readers notice another process's write cheaply, and the event journal.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "vtoken/core/change_watch.h"
#include "vtoken/core/journal.h"
#include "vtoken/core/object_log.h"
#include "vtoken/core/state.h"

namespace cv5::vtoken {

// $CV5_VTOKEN_DIR, else $XDG_DATA_HOME/corvalin-cv5/vtoken, else
// $HOME/.local/share/corvalin-cv5/vtoken. Empty when none can be formed.
std::filesystem::path defaultStateDir();

struct Transaction {
    State& state;
    std::vector<Event> events; // appended to the journal in order, around the commit
    bool write = true;         // false: only the events are recorded
    bool writeOnError = false; // also write when the change returns an error (PIN tries)
};

class Store {
public:
    explicit Store(std::filesystem::path dir);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // Creates the directory (mode 0700) and its files when missing. Must succeed before any other
    // call. A folder that is a symbolic link, is not the user's own or that others can write is refused.
    CK_RV open();

    // The latest committed state; reads the file only when another writer changed it, and then only
    // what was added. Objects in it are summaries: loadObject reads their values.
    CK_RV current(std::shared_ptr<const State>& out);
    // The state current() or a write of this process last left, without looking at the folder or the
    // counter again: for a caller that has just called current() itself. Null when there is none.
    std::shared_ptr<const State> latest() const;

    // Runs change on a private copy of the latest state under the exclusive
    // lock and commits it atomically. Events marked beforeCommit are journaled
    // before the state is written, the others after it.
    CK_RV update(const std::function<CK_RV(Transaction&)>& change);

    // The same, but look sees the latest state first under the same lock: when it gives a result the
    // transaction ends there, with nothing copied, journaled or written.
    using Look = std::function<std::optional<CK_RV>(const State&)>;
    CK_RV update(const Look& look, const std::function<CK_RV(Transaction&)>& change);

    // Notices a folder removed or made again, as every other call does; the journal then is the new
    // folder's. An error while the folder is missing or cannot be used.
    CK_RV checkFolder();

    // The injected faults of the latest state; a store that has not read the state yet reads them
    // without the objects and keeps none.
    CK_RV faults(std::vector<Fault>& out);

    Journal& journal() { return *journal_; }

    // Why the last call failed, naming the folder or file; empty after a success.
    std::string lastError() const;

private:
    // create: make the folder when it is missing (the first open only).
    CK_RV openLocked(bool create);
    void closeLocked();
    // The folder at dir_ may have been removed and made again since it was opened: then everything
    // held belongs to the old one, and is opened anew instead of being written back.
    CK_RV checkFolderLocked();
    bool readCounter(uint64_t& value) const;
    bool writeCounter(uint64_t value);
    CK_RV fail(CK_RV rv, std::string why);

    // holdingFileLock: the caller holds the exclusive lock on the directory.
    CK_RV refreshLocked(bool holdingFileLock);
    // Brings the cached state up to the file: only the frames added since the last read when it is
    // still the same file, else the whole file.
    CK_RV loadLocked();
    CK_RV loadWholeLocked(const struct stat& st);
    // The file at the path is the one read so far, with nothing taken from what was read.
    bool sameFileLocked(const struct stat& st) const;
    CK_RV changeLocked(const std::function<CK_RV(Transaction&)>& change);
    // Writes next (one generation on): appended when the file allows, else as a new file.
    CK_RV commitLocked(const State& next);
    // Replaces the file with one holding only state, then reads it.
    CK_RV writeWholeLocked(const State& state);
    CK_RV maybeCompactLocked();

    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    int dirFd_ = -1;
    dev_t dirDev_ = 0;
    ino_t dirIno_ = 0;
    // The state file cached_ was read from, held open (so its inode is never another file's) and
    // where reading stopped; legacy_ when it has the older whole-state form.
    std::shared_ptr<const StoredFile> file_;
    LogPosition pos_;
    bool legacy_ = false;
    bool writable_ = false;
    // The faults as last read without the objects, by a store that keeps no state.
    std::vector<Fault> faults_;
    uint64_t faultsGeneration_ = 0;
    bool faultsKnown_ = false;
    int lockFd_ = -1;
    int counterFd_ = -1; // the generation file, read and written with pread/pwrite
    std::string error_;
    std::unique_ptr<Journal> journal_;
    std::shared_ptr<const State> cached_;
    // While the watch has seen nothing since a whole look (folder, counter, file) that came after it
    // was set up, cached_ is current without looking again.
    std::unique_ptr<ChangeWatch> watch_;
    bool watchedLook_ = false;
    bool opened_ = false;
};

} // namespace cv5::vtoken
