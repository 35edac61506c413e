/*
 * Keeps the event journal as a file of 24-byte records: a sequence number, slot, code, param and a
 * fixed mark word, each least significant byte first. append writes at the last whole-record
 * boundary after cutting any partial tail, and numbers records from their position, so sequence
 * numbers follow file order. Readers pass their own offset or a JournalCursor. The cursor form
 * compares its file number with file_, which open raises when it swaps another file in under the
 * same descriptor, and then restarts at offset 0. beforeCommit is not written.
 */
#include "vtoken/core/journal.h"

#include "vtoken/core/codec.h"
#include "vtoken/core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace cv5::vtoken {

namespace {

// Written at byte 20 of each record; read treats a record without it as no record and steps over
// it.
constexpr uint32_t kRecordMark = 0xC5E7A11Fu;

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
using codec::le32;
using codec::le64;

} // namespace

Journal::Journal(std::filesystem::path file) : path_(std::move(file)) {}

Journal::~Journal() {
    if (fd_ >= 0)
        close(fd_);
}

bool Journal::open() {
    return open(AT_FDCWD);
}

bool Journal::open(int dirFd) {
    // With a folder descriptor only the file name is opened inside it; with AT_FDCWD the whole
    // path is used as given.
    const std::string name = dirFd == AT_FDCWD ? path_.string() : path_.filename().string();
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check then refuses;
    // O_NOFOLLOW refuses a symbolic link as the last component.
    int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // Same device and inode as the file already held: the old descriptor stays and file_ is not
    // raised, so cursors keep their offsets.
    if (fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        close(fd); // the file in use already
        return true;
    }
    if (fd_ < 0) {
        fd_ = fd;
    } else {
        // dup3 makes the number in fd_ refer to the new file in place, so a reader holding that
        // number keeps using it; if it fails the old file stays in use.
        const bool swapped = dup3(fd, fd_, O_CLOEXEC) == fd_;
        close(fd);
        if (!swapped)
            return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Raised on the first open too, so a default JournalCursor (file 0) starts at offset 0 on its
    // first read.
    file_.fetch_add(1);
    return true;
}

JournalCursor Journal::cursorAtEnd() const {
    JournalCursor c;
    c.file = file_.load();
    c.offset = end();
    return c;
}

std::vector<Event> Journal::read(JournalCursor& cursor, size_t max) const {
    const uint64_t file = file_.load();
    // An offset taken in another file means nothing in this one, so the cursor starts over.
    if (cursor.file != file) {
        cursor.file = file;
        cursor.offset = 0;
    }
    return read(cursor.offset, max);
}

uint64_t Journal::end() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0)
        return 0;
    // Rounds down to whole records: a size of 60 gives 48, two records, leaving a 12-byte tail
    // out. Gives 0 when no file is open or fstat fails.
    return static_cast<uint64_t>(st.st_size) / kRecordSize * kRecordSize;
}

bool Journal::append(const std::vector<Event>& events) {
    if (events.empty())
        return true;
    if (fd_ < 0)
        return false;
    // A writer killed in the middle of a record leaves a tail; cut it so that
    // the records stay aligned.
    uint64_t start = end();
    struct stat st {};
    // Cuts only when a tail exists, e.g. 60 bytes cut to 48 before the new records go in.
    if (fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) != start) {
        if (ftruncate(fd_, static_cast<off_t>(start)) != 0)
            return false;
    }
    std::vector<uint8_t> buf(events.size() * kRecordSize);
    // Sequence numbers are 1-based record positions: with 48 bytes present the first new record
    // gets 3.
    uint64_t seq = start / kRecordSize + 1;
    for (size_t i = 0; i < events.size(); ++i) {
        uint8_t* p = buf.data() + i * kRecordSize;
        put64(p, seq + i);
        put32(p + 8, events[i].slot);
        put32(p + 12, events[i].code);
        put32(p + 16, events[i].param);
        put32(p + 20, kRecordMark);
    }
    // One positional write for the whole batch, at the cut end.
    return writeAllAt(fd_, buf.data(), buf.size(), start);
}

std::vector<Event> Journal::read(uint64_t& offset, size_t max) const {
    std::vector<Event> out;
    uint64_t last = end();
    if (offset > last) // the journal was cut behind us: start again at its end
        offset = last;
    while (offset < last && out.size() < max) {
        // Asks for at most what is left up to max records: with 5 records left and max 64 it reads
        // 120 bytes.
        size_t want =
            static_cast<size_t>(std::min<uint64_t>(last - offset, (max - out.size()) * kRecordSize));
        std::vector<uint8_t> buf(want);
        ssize_t n = pread(fd_, buf.data(), want, static_cast<off_t>(offset));
        // A failed read, or one shorter than a record, ends the loop with what was gathered so
        // far.
        if (n < static_cast<ssize_t>(kRecordSize))
            break;
        size_t records = static_cast<size_t>(n) / kRecordSize;
        for (size_t i = 0; i < records; ++i) {
            const uint8_t* p = buf.data() + i * kRecordSize;
            // The offset moves past every record, a skipped one too, so a record without the mark
            // is not read again.
            offset += kRecordSize;
            if (le32(p + 20) != kRecordMark)
                continue;
            Event e;
            e.seq = le64(p);
            e.slot = le32(p + 8);
            e.code = le32(p + 12);
            e.param = le32(p + 16);
            out.push_back(e);
        }
    }
    return out;
}

} // namespace cv5::vtoken
