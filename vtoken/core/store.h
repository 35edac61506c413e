// The state directory shared by every process of the user: the state file
// (replaced atomically under an exclusive lock), a shared generation counter
// so that readers notice another process's write cheaply, and the event
// journal.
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

#include "vtoken/core/journal.h"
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

    // The latest committed state; re-reads the file only when another writer changed it.
    CK_RV current(std::shared_ptr<const State>& out);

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

    // The injected faults of the latest state, read without decoding the objects and without keeping them.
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
    // The state file's bytes; missing when there is none yet.
    CK_RV readStateBytesLocked(Bytes& data, bool& missing, struct stat& st);
    CK_RV readFileLocked(std::shared_ptr<const State>& out);
    CK_RV writeStateLocked(const State& state);
    CK_RV changeLocked(const std::function<CK_RV(Transaction&)>& change);

    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    int dirFd_ = -1;
    dev_t dirDev_ = 0;
    ino_t dirIno_ = 0;
    // The state file last read or written (inode and change time, as an inode number alone is soon
    // reused); zero when there was none.
    struct FileId {
        ino_t ino = 0;
        int64_t ctimeSec = 0;
        int64_t ctimeNsec = 0;
        bool operator==(const FileId&) const = default;
    };
    FileId stateId_;
    int lockFd_ = -1;
    int counterFd_ = -1; // the generation file, read and written with pread/pwrite
    std::string error_;
    std::unique_ptr<Journal> journal_;
    std::shared_ptr<const State> cached_;
    bool opened_ = false;
};

} // namespace cv5::vtoken
