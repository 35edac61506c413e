// Append-only event journal shared by all processes: fixed-size records with
// sequence numbers; every reader keeps its own offset.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace cv5::vtoken {

struct Event {
    uint64_t seq = 0;
    uint32_t slot = 0;
    uint32_t code = 0;
    uint32_t param = 0;
    bool beforeCommit = false; // journaled before the state is written (progress codes)
};

// Where a reader stands: an offset in one journal file. A file made anew (its folder was removed and
// made again) is read from its start, whatever the offset in the old one was.
struct JournalCursor {
    uint64_t offset = 0;
    uint64_t file = 0; // which file of this Journal the offset belongs to
};

class Journal {
public:
    static constexpr uint64_t kRecordSize = 24;

    explicit Journal(std::filesystem::path file);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens (creating when missing) the file by path, or by its name inside the open folder dirFd.
    // Never follows a symbolic link; only a regular file is taken. Opening again (after the folder
    // was replaced) swaps the file under the same descriptor, so concurrent readers stay valid, and
    // moves their cursors to the new file's start.
    bool open();
    bool open(int dirFd);
    const std::filesystem::path& path() const { return path_; }

    // Offset just past the last complete record: where a new reader starts.
    uint64_t end() const;
    // Appends records; the caller holds the state directory's exclusive lock.
    bool append(const std::vector<Event>& events);
    // Reads complete records from offset (advanced past what was returned).
    std::vector<Event> read(uint64_t& offset, size_t max = 64) const;
    // The same from a cursor, which starts again at 0 when the file was swapped since it was taken.
    std::vector<Event> read(JournalCursor& cursor, size_t max = 64) const;
    // A cursor at end(): where a new reader starts.
    JournalCursor cursorAtEnd() const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::atomic<uint64_t> file_{0}; // raised each time another file is opened
};

} // namespace cv5::vtoken
