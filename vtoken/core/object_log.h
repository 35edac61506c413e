// The state file as a log: a header, then frames appended one per change. Each frame carries the
// small head (slots, tokens with their PIN records, handle counter, faults) and the records of the
// objects it stored or removed, so a write costs what it changes. A frame counts once it is whole
// and its checksum holds; a torn last frame is a write that never happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vtoken/core/state.h"

namespace cv5::vtoken {

inline constexpr size_t kLogIdSize = 16;
inline constexpr size_t kLogHeaderSize = 8 + 4 + kLogIdSize;
// Values kept in a process's summary of an object; longer ones and key material stay in the file.
inline constexpr size_t kPackedValueLimit = 64;

bool isLogFile(const uint8_t* data, size_t size);
Bytes encodeLogHeader(const Bytes& id);

// Builds one frame: the head of state, then the records added.
class FrameBuilder {
public:
    explicit FrameBuilder(const State& state);
    void put(const Token& token, const Object& full);
    // A record as it lies in another file (a summary's bytes), copied unchanged.
    void putRecord(const Bytes& record);
    void remove(const Token& token, CK_OBJECT_HANDLE handle);
    // The whole frame; offsets of the puts are relative to its first byte.
    Bytes finish();
    struct Put {
        CK_OBJECT_HANDLE handle;
        size_t offset;
        size_t length;
    };
    const std::vector<Put>& puts() const { return puts_; }

private:
    Bytes body_;
    std::vector<Put> puts_;
};

// Where reading stopped: after the last whole frame, and that frame's checksum (which a later read
// checks again to know the file is still the one it read).
struct LogPosition {
    uint64_t end = 0;
    uint64_t lastSum = 0;
};

// Applies the frames of data (the file's bytes from pos.end on) to state and moves pos past them.
// Objects become summaries of file. A torn last frame is left alone; damage anywhere else, or a
// value beyond the state's limits, fails with why.
bool readFrames(State& state, const uint8_t* data, size_t size, LogPosition& pos,
                const std::shared_ptr<const StoredFile>& file, std::string& why);

// Reads n bytes at offset into out; false when they cannot all be read.
using ReadAt = std::function<bool(uint64_t offset, uint8_t* out, size_t n)>;
// The head of the last whole frame of a log's body (the bytes after its header, size of them, read
// through read), its objects not read: slots, tokens and faults as they stand. False on damage.
bool lastHead(const ReadAt& read, uint64_t size, State& head);

// The whole object behind a summary (a full object is copied as it is).
bool loadObject(const Object& summary, Object& out, std::string* why = nullptr);
// A summary's record bytes.
bool loadRecord(const Object& summary, Bytes& out);

} // namespace cv5::vtoken
