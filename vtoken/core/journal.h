// Append-only event journal shared by all processes: fixed-size records with
// sequence numbers; every reader keeps its own offset.
#pragma once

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

class Journal {
public:
    static constexpr uint64_t kRecordSize = 24;

    explicit Journal(std::filesystem::path file);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens (creating when missing) the file by path, or by its name inside the open folder dirFd.
    // Never follows a symbolic link; only a regular file is taken. Opening again (after the folder
    // was replaced) swaps the file under the same descriptor, so concurrent readers stay valid.
    bool open();
    bool open(int dirFd);
    const std::filesystem::path& path() const { return path_; }

    // Offset just past the last complete record: where a new reader starts.
    uint64_t end() const;
    // Appends records; the caller holds the state directory's exclusive lock.
    bool append(const std::vector<Event>& events);
    // Reads complete records from offset (advanced past what was returned).
    std::vector<Event> read(uint64_t& offset, size_t max = 64) const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace cv5::vtoken
