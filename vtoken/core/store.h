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

    // Creates the directory and its files when missing. Must succeed before any other call.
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

    // The injected faults of the latest state, read without decoding the objects and without keeping them.
    CK_RV faults(std::vector<Fault>& out);

    Journal& journal() { return *journal_; }

private:
    // holdingFileLock: the caller holds the exclusive lock on the directory.
    CK_RV refreshLocked(bool holdingFileLock);
    CK_RV readFileLocked(std::shared_ptr<const State>& out);
    CK_RV writeStateLocked(const State& state);
    CK_RV changeLocked(const std::function<CK_RV(Transaction&)>& change);

    std::filesystem::path dir_;
    std::mutex mutex_;
    int lockFd_ = -1;
    int counterFd_ = -1;
    volatile uint64_t* counter_ = nullptr; // shared mapping of the generation file
    std::unique_ptr<Journal> journal_;
    std::shared_ptr<const State> cached_;
    bool opened_ = false;
};

} // namespace cv5::vtoken
