#pragma once
// Replaces a file's contents atomically: a temporary file in the same folder, flushed to disk, then
// renamed over the old file. A reader sees the old or the new contents, never a half-written file, and
// a failure or crash leaves the old file as it was and no temporary file behind.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cv5::platform {

// An existing file keeps its permission bits; a new one gets newFileMode. The folder is flushed after
// the rename. 0 on success, else the errno of the step that failed.
int replaceFileAtomically(const std::filesystem::path& file, std::string_view data, mode_t newFileMode);

// Several files replaced together at the cost of one: each is written to its temporary file, all of
// them reach the disk with one sync of the file system, then they are renamed in the order they were
// added and each folder is flushed once. After a crash each file is old or new, never half-written;
// a failure before the renames changes no file. Temporaries not committed are removed.
class AtomicFileGroup {
public:
    AtomicFileGroup() = default;
    ~AtomicFileGroup();
    AtomicFileGroup(const AtomicFileGroup&) = delete;
    AtomicFileGroup& operator=(const AtomicFileGroup&) = delete;

    // Writes the file's temporary; modes as for replaceFileAtomically. 0, else the errno.
    int add(const std::filesystem::path& file, std::string_view data, mode_t newFileMode);
    bool empty() const { return pending_.empty(); }
    // 0 when every file was replaced, else the errno of the first step that failed; files renamed
    // before a failed rename stay replaced.
    int commit();

private:
    struct Pending {
        std::filesystem::path file;
        std::string temporary;
    };
    void discard();

    std::vector<Pending> pending_;
};

} // namespace cv5::platform
