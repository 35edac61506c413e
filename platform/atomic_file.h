#pragma once
// Replaces a file's contents atomically: a temporary file ".<name>.XXXXXX" in the same folder, flushed
// to disk, then renamed over the old file. A reader sees the old or the new contents, never a
// half-written file, and a failure leaves the old file as it was and no temporary file behind.
//
// A writer holds an exclusive flock on its temporary for as long as it lives. A writer killed before
// its rename leaves the temporary behind unlocked: the next write of the same file removes it once it
// is older than kStaleTemporaryAge, and removeStaleTemporaries removes it on request.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/unique_fd.h"

namespace cv5::platform {

// Long enough for a live writer to have locked the temporary it just made.
inline constexpr std::chrono::seconds kStaleTemporaryAge{10};

// An existing file keeps its permission bits; a new one gets newFileMode. The folder is flushed after
// the rename. 0 on success, else the errno of the step that failed.
int replaceFileAtomically(const std::filesystem::path& file, std::string_view data, mode_t newFileMode);
// The same for the file name (one component, a link there is replaced, not followed) in the folder
// open as dirFd.
int replaceFileAtomicallyAt(int dirFd, const std::string& name, std::string_view data, mode_t newFileMode);

// Removes the temporaries that the writers here left for file: regular files of the user's, not locked
// by a live writer, last changed at least minAge ago. A caller that holds a lock every writer of the
// file takes may pass 0. The number removed.
std::size_t removeStaleTemporaries(const std::filesystem::path& file,
                                   std::chrono::seconds minAge = kStaleTemporaryAge);
// The same in the folder open as dirFd, for every file name that belongs accepts.
std::size_t removeStaleTemporariesAt(int dirFd, const std::function<bool(std::string_view name)>& belongs,
                                     std::chrono::seconds minAge);

// Several files replaced together at the cost of one: each is written to its temporary file, all of
// them reach the disk with one sync of the file system, then they are renamed in the order they were
// added and each folder is flushed once. All or nothing: a failure before the renames changes no file,
// and a failed rename puts back the files renamed before it (where the file system can exchange two
// names; elsewhere those stay replaced). After a crash each file is old or new, never half-written.
// Temporaries not committed are removed.
class AtomicFileGroup {
public:
    AtomicFileGroup() = default;
    ~AtomicFileGroup();
    AtomicFileGroup(const AtomicFileGroup&) = delete;
    AtomicFileGroup& operator=(const AtomicFileGroup&) = delete;

    // Writes the file's temporary; modes as for replaceFileAtomically. 0, else the errno.
    int add(const std::filesystem::path& file, std::string_view data, mode_t newFileMode);
    // The file name in the folder open as dirFd (the group keeps its own descriptor of the folder).
    int add(int dirFd, const std::string& name, std::string_view data, mode_t newFileMode);
    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }
    // Drops the temporaries added after the first count, so that files meant to change together can
    // be left out together.
    void discardFrom(std::size_t count);
    // 0 when every file was replaced, else the errno of the first step that failed.
    int commit();

private:
    struct Pending {
        std::shared_ptr<UniqueFd> dir; // shared by the files of one folder
        std::string name;
        std::string temporary;
        UniqueFd file; // the temporary, locked while it is ours
        enum class Renamed { No, Exchanged, Created, Replaced } renamed = Renamed::No;
    };
    void undo(Pending& p);

    std::vector<Pending> pending_;
};

} // namespace cv5::platform
