/*
 * Encodes and replays the state log. FrameBuilder writes one frame: a 4-byte length, the body
 * (generation, slot count, handle counter, token heads, faults, then put and remove records) and
 * an fnv1a checksum of length and body. readFrames walks frames from a LogPosition, checks each
 * checksum and hands the body to applyBody, which builds a new State, carries objects over from
 * matching tokens and replays the records. Objects are kept as summaries pointing at their record
 * in the file. lastHead reads only the last frame's head; loadObject and loadRecord read a
 * summary's record back to rebuild the full object.
 */
#include "vtoken/core/object_log.h"

#include "vtoken/core/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "vtoken/core/codec.h"

namespace cv5::vtoken {

using namespace codec;

namespace {

// Opens every log file; isLogFile compares only these bytes, not the version or identity after
// them.
constexpr char kLogMagic[8] = {'C', 'V', '5', 'V', 'T', 'L', 'O', 'G'};
constexpr uint32_t kLogVersion = 1;
// Kind bytes, the first byte of every record in a frame body.
constexpr uint8_t kPut = 'P';
constexpr uint8_t kRemove = 'D';
// Length, then the body, then the checksum of both.
constexpr size_t kFrameOverhead = 4 + 8;
// Kind and length before a record's content.
constexpr size_t kRecordHead = 1 + 4;

// Key material and the big values stay in the file: a process keeps what searches and access checks
// look at.
bool keptInSummary(CK_ATTRIBUTE_TYPE type, size_t size) {
    // The listed types are left out whatever their size; any other is kept when it has at most
    // kPackedValueLimit bytes, so a 65-byte value of another type stays in the file.
    switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
        return false;
    default:
        return size <= kPackedValueLimit;
    }
}

// A put record's content (after kind and length): serial, token identity, handle, attributes in
// rising type order, and the checksum of the record from its kind on.
struct PutRecord {
    std::string serial;
    Bytes id;
    CK_OBJECT_HANDLE handle = 0;
};

// Walks a put record; visit sees every attribute. False on any damage.
template <class Visit>
bool readPut(const uint8_t* record, size_t size, PutRecord& out, Visit&& visit, std::string& why) {
    // The length field counts everything after kind and length, checksum included, so it must
    // equal size - 5, and the 8 checksum bytes must fit.
    if (size < kRecordHead + 8 || record[0] != kPut || le32(record + 1) != size - kRecordHead) {
        why = "object record damaged";
        return false;
    }
    // The checksum covers the record from its kind byte up to the checksum itself.
    if (le64(record + size - 8) != fnv1a(record, size - 8)) {
        why = "object record checksum mismatch";
        return false;
    }
    Reader r(record + kRecordHead, size - kRecordHead - 8);
    out.serial = r.str();
    out.id = r.bytes();
    out.handle = r.u64();
    const uint32_t count = r.u32();
    uint64_t previous = 0;
    // Stops at the first short read; the check after the loop reports the damage.
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        const CK_ATTRIBUTE_TYPE type = r.u64();
        const uint32_t n = r.u32();
        const uint8_t* value = r.take(n);
        if (!r.ok())
            break;
        // Types must rise strictly, so a repeated type fails too: 0, 3, 3 fails at the third.
        if (i > 0 && type <= previous) {
            why = "object record attributes out of order";
            return false;
        }
        previous = type;
        // Runs before later checks, so on a failure further on visit has already seen some
        // attributes.
        visit(type, value, n);
    }
    // atEnd catches bytes left over after the last attribute.
    if (!r.ok() || !r.atEnd() || out.serial.size() > kMaxSerialSize || out.id.size() > kTokenIdSize) {
        why = "object record damaged";
        return false;
    }
    return true;
}

void finishRecord(Bytes& out, size_t start) {
    // Counts the bytes after kind and length plus the 8 checksum bytes still to come: 30 bytes of
    // content give 38, matching readPut's size - kRecordHead.
    const uint32_t n = static_cast<uint32_t>(out.size() - start - kRecordHead + 8);
    for (int i = 0; i < 4; ++i)
        out[start + 1 + i] = static_cast<uint8_t>(n >> (8 * i));
    const uint64_t sum = fnv1a(out.data() + start, out.size() - start);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(sum >> (8 * i)));
}

// Serial and identity must both match, so a token made anew under the same serial takes no objects
// of the old one.
Token* tokenOf(State& s, const std::string& serial, const Bytes& id) {
    Token* t = s.findSerial(serial);
    return t && t->id == id ? t : nullptr;
}

void dropObject(State& s, Token& t, CK_OBJECT_HANDLE handle) {
    if (const Object* old = t.objects.find(handle)) {
        // usedBytes falls by the object's size and storedBytes by its record length, each clamped
        // so it never wraps below zero.
        t.usedBytes -= std::min(t.usedBytes, old->size());
        s.storedBytes -= std::min<uint64_t>(s.storedBytes, old->length);
        t.objects.erase(handle);
    }
}

// A frame's head: generation, slots, handle counter, tokens (each passed to onToken before it is
// kept), faults.
bool readHead(Reader& r, State& next, const std::function<void(Token&)>& onToken, std::string& why) {
    next.generation = r.u64();
    next.slotCount = r.u32();
    // Checked only when the read worked; 0 or more than kMaxSlotCount fails at once.
    if (r.ok() && (next.slotCount < 1 || next.slotCount > kMaxSlotCount)) {
        why = "slot count " + std::to_string(next.slotCount) + " out of range";
        return false;
    }
    next.nextHandle = r.u64();
    const uint32_t tokenCount = r.u32();
    for (uint32_t i = 0; i < tokenCount && r.ok(); ++i) {
        Token t;
        readTokenHead(r, t, true);
        if (!r.ok())
            break;
        // Checked before onToken, so a refused token never takes objects from the old state.
        if (std::string problem = tokenHeadProblem(next, t); !problem.empty()) {
            why = problem;
            return false;
        }
        onToken(t);
        next.tokens.push_back(std::move(t));
    }
    if (std::string problem = readFaults(r, next.faults); !problem.empty()) {
        why = problem;
        return false;
    }
    if (!r.ok()) {
        why = "frame head damaged";
        return false;
    }
    return true;
}

// One frame's body: generation, head, then records up to its end.
bool applyBody(State& state, const uint8_t* body, size_t size, uint64_t bodyOffset,
               const std::shared_ptr<const StoredFile>& file, std::string& why) {
    Reader r(body, size);
    State next;
    // Marks old tokens already matched, so two new tokens with the same serial and identity cannot
    // both take the same objects.
    std::vector<bool> carried(state.tokens.size(), false);
    // The same token (serial and identity) keeps its objects; another one starts empty.
    auto carry = [&](Token& t) {
        for (size_t k = 0; k < state.tokens.size(); ++k) {
            Token& before = state.tokens[k];
            if (!carried[k] && before.serial == t.serial && before.id == t.id) {
                // Moved, not copied; readFrames passes a copy of its state, so a failing frame
                // leaves the caller's state whole.
                t.objects = std::move(before.objects);
                t.usedBytes = before.usedBytes;
                carried[k] = true;
                break;
            }
        }
    };
    if (!readHead(r, next, carry, why))
        return false;
    // Starts from the old total, drops the objects of tokens not carried over, then follows each
    // record.
    next.storedBytes = state.storedBytes;
    // The objects of tokens that are gone no longer count.
    for (size_t k = 0; k < state.tokens.size(); ++k)
        if (!carried[k])
            state.tokens[k].objects.forEach([&next](const Object& o) {
                next.storedBytes -= std::min<uint64_t>(next.storedBytes, o.length);
            });

    // Records begin where the head ended.
    size_t at = size - r.remaining();
    while (at < size) {
        // Each record needs its 5-byte head, and its stated length must fit in what is left of the
        // body.
        if (size - at < kRecordHead) {
            why = "record cut short";
            return false;
        }
        const uint8_t kind = body[at];
        const size_t length = kRecordHead + le32(body + at + 1);
        if (length > size - at) {
            why = "record cut short";
            return false;
        }
        const uint8_t* record = body + at;
        if (kind == kPut) {
            Object summary;
            PutRecord put;
            // Sizes measured once from objectSize: an empty object, and the extra for one empty
            // attribute, so bytes follows objectSize's count without building the object.
            static const uint64_t kEmpty = objectSize({});
            static const uint64_t kPerAttribute = objectSize({{0, {}}}) - kEmpty;
            uint64_t bytes = kEmpty;
            auto visit = [&](CK_ATTRIBUTE_TYPE type, const uint8_t* value, size_t n) {
                // Every attribute counts, the ones left out of the summary too, so usedBytes
                // reflects the whole object.
                bytes += kPerAttribute + n;
                if (keptInSummary(type, n))
                    packAttribute(summary.packed, type, value, n);
            };
            if (!readPut(record, length, put, visit, why))
                return false;
            Token* t = tokenOf(next, put.serial, put.id);
            if (!t) {
                why = "object " + std::to_string(put.handle) + " of a token that is not there";
                return false;
            }
            // A put of a handle already held replaces it: the old object's bytes come off first.
            dropObject(next, *t, put.handle);
            summary.handle = put.handle;
            summary.packed.shrink_to_fit();
            summary.file = file;
            // bodyOffset is the file position of the body, so this points at the record's kind
            // byte, where loadRecord reads it back.
            summary.offset = bodyOffset + at;
            summary.length = static_cast<uint32_t>(length);
            summary.bytes = bytes;
            t->usedBytes += bytes;
            // Checked after each put, so a frame fails once its objects pass totalMemory, even if
            // a later removal would bring them back under.
            if (t->usedBytes > t->totalMemory) {
                why = "token '" + t->serial + "' holds more than its memory (" +
                      std::to_string(t->totalMemory) + " bytes)";
                return false;
            }
            // storedBytes counts whole records, checksum included.
            next.storedBytes += length;
            t->objects.put(std::move(summary));
        } else if (kind == kRemove) {
            // Holds only serial and handle; a handle the token does not hold changes nothing.
            Reader rr(record + kRecordHead, length - kRecordHead);
            const std::string serial = rr.str();
            const CK_OBJECT_HANDLE handle = rr.u64();
            Token* t = next.findSerial(serial);
            // The serial alone picks the token here, not serial and identity as for puts.
            if (!rr.ok() || !rr.atEnd() || !t) {
                why = "removal record damaged";
                return false;
            }
            dropObject(next, *t, handle);
        } else {
            why = "unknown record";
            return false;
        }
        at += length;
    }
    for (Token& t : next.tokens)
        t.objects.settle();
    state = std::move(next);
    return true;
}

} // namespace

bool isLogFile(const uint8_t* data, size_t size) {
    return size >= sizeof kLogMagic && std::memcmp(data, kLogMagic, sizeof kLogMagic) == 0;
}

Bytes encodeLogHeader(const Bytes& id) {
    Writer w;
    for (char c : kLogMagic)
        w.u8(static_cast<uint8_t>(c));
    w.u32(kLogVersion);
    // The identity is cut or padded with zeros to kLogIdSize bytes: a 10-byte id gets 6 zero
    // bytes.
    Bytes fixed(kLogIdSize, 0);
    std::copy_n(id.begin(), std::min(id.size(), kLogIdSize), fixed.begin());
    w.out().insert(w.out().end(), fixed.begin(), fixed.end());
    return std::move(w.out());
}

FrameBuilder::FrameBuilder(const State& state) {
    Writer w;
    w.u32(0); // the length, set by finish
    w.u64(state.generation);
    w.u32(state.slotCount);
    w.u64(state.nextHandle);
    // In the order readHead reads them back.
    w.u32(static_cast<uint32_t>(state.tokens.size()));
    for (const Token& t : state.tokens)
        writeTokenHead(w, t);
    writeFaults(w, state.faults);
    body_ = std::move(w.out());
}

void FrameBuilder::put(const Token& token, const Object& full) {
    const size_t start = body_.size();
    Writer w;
    w.u8(kPut);
    w.u32(0);
    w.str(token.serial);
    w.bytes(token.id);
    w.u64(full.handle);
    // readPut refuses types that do not strictly rise, so attrs must iterate in rising type order.
    w.u32(static_cast<uint32_t>(full.attrs.size()));
    for (const auto& [type, value] : full.attrs) {
        w.u64(type);
        w.bytes(value);
    }
    body_.insert(body_.end(), w.out().begin(), w.out().end());
    // Fills in the length at start + 1 and appends the checksum, so puts_ records the record's
    // full span.
    finishRecord(body_, start);
    puts_.push_back({full.handle, start, body_.size() - start});
}

void FrameBuilder::putRecord(const Bytes& record) {
    const size_t start = body_.size();
    body_.insert(body_.end(), record.begin(), record.end());
    CK_OBJECT_HANDLE handle = 0;
    PutRecord put;
    std::string why;
    // The record is copied even when it does not parse, and its handle is then kept as 0.
    if (readPut(
            record.data(), record.size(), put, [](CK_ATTRIBUTE_TYPE, const uint8_t*, size_t) {}, why))
        handle = put.handle;
    puts_.push_back({handle, start, record.size()});
}

void FrameBuilder::remove(const Token& token, CK_OBJECT_HANDLE handle) {
    const size_t start = body_.size();
    Writer w;
    w.u8(kRemove);
    w.u32(0);
    w.str(token.serial);
    w.u64(handle);
    // Covers serial and handle only; no checksum follows this kind, and applyBody reads it so.
    const uint32_t n = static_cast<uint32_t>(w.out().size() - kRecordHead);
    for (int i = 0; i < 4; ++i)
        w.out()[1 + i] = static_cast<uint8_t>(n >> (8 * i));
    body_.insert(body_.end(), w.out().begin(), w.out().end());
    (void)start;
}

Bytes FrameBuilder::finish() {
    // The length leaves out its own 4 bytes and the checksum: a 100-byte buffer gets 96.
    const uint32_t n = static_cast<uint32_t>(body_.size() - 4);
    for (int i = 0; i < 4; ++i)
        body_[i] = static_cast<uint8_t>(n >> (8 * i));
    // Over the length field and body, as readFrames checks it.
    const uint64_t sum = fnv1a(body_.data(), body_.size());
    for (int i = 0; i < 8; ++i)
        body_.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    // puts() still holds its offsets afterwards, counted from the length field at byte 0.
    return std::move(body_);
}

bool readFrames(State& state, const uint8_t* data, size_t size, LogPosition& pos,
                const std::shared_ptr<const StoredFile>& file, std::string& why) {
    size_t at = 0;
    // Each frame needs at least its 4-byte length and 8-byte checksum.
    while (size - at >= kFrameOverhead) {
        const size_t bodySize = le32(data + at);
        // A length reaching past the data stops without error, pos staying after the last whole
        // frame.
        if (bodySize > size - at - kFrameOverhead)
            return true; // a frame still being written, or torn by a writer that died
        const uint8_t* frame = data + at;
        const uint64_t sum = le64(frame + 4 + bodySize);
        if (sum != fnv1a(frame, 4 + bodySize)) {
            // A bad checksum on the frame that ends exactly at the data's end counts as torn;
            // anywhere else it is damage.
            if (at + kFrameOverhead + bodySize == size)
                return true; // torn: its bytes came short of what its length promised
            why = "frame at byte " + std::to_string(pos.end) + " damaged";
            return false;
        }
        // Applied to a copy, so a frame that fails leaves state as the frames before it made it.
        State next = state;
        // pos.end is this frame's file position, so pos.end + 4 is where its body starts.
        if (!applyBody(next, frame + 4, bodySize, pos.end + 4, file, why)) {
            why = "frame at byte " + std::to_string(pos.end) + ": " + why;
            return false;
        }
        state = std::move(next);
        at += kFrameOverhead + bodySize;
        pos.end += kFrameOverhead + bodySize;
        // Kept for a later read to compare.
        pos.lastSum = sum;
    }
    return true;
}

bool lastHead(const ReadAt& read, uint64_t size, State& head) {
    // Only the frames' lengths are walked, through a small window, and only the last frame's head is
    // read: the objects of a large log are never read here. Damage is for the full read of
    // C_Initialize to report.
    Bytes window;
    uint64_t windowAt = 0;
    // Lengths are taken from a 64 KiB window, read again from the length's offset whenever one
    // falls outside it, so many small frames cost few reads.
    auto length = [&](uint64_t at, uint32_t& out) {
        if (window.empty() || at < windowAt || at + 4 > windowAt + window.size()) {
            constexpr uint64_t kWindow = 64 * 1024;
            windowAt = at;
            // Cut at size near the end; since size - at is at least 12 here, the 4 length bytes
            // always fit.
            window.resize(static_cast<size_t>(std::min(kWindow, size - at)));
            if (!read(windowAt, window.data(), window.size()))
                return false;
        }
        out = le32(window.data() + (at - windowAt));
        return true;
    };
    // Only the last two are kept, so a torn last frame can fall back to the one before.
    std::vector<std::pair<uint64_t, uint32_t>> lastTwo; // offset and body size of the last frames
    uint64_t at = 0;
    while (size - at >= kFrameOverhead) {
        uint32_t bodySize = 0;
        if (!length(at, bodySize))
            return false;
        if (bodySize > size - at - kFrameOverhead)
            break; // a frame still being written, or torn by a writer that died
        if (lastTwo.size() == 2)
            lastTwo.erase(lastTwo.begin());
        lastTwo.emplace_back(at, bodySize);
        at += kFrameOverhead + bodySize;
    }
    // A body with no whole frame gives a default State and success.
    head = State{};
    if (lastTwo.empty())
        return true;
    // Only the head is read, not the frame's checksum, which would mean reading every object of a
    // large frame. A last frame torn with its length in place fails to read as a head, and the one
    // before stands.
    Bytes headBytes;
    auto tryHead = [&](uint64_t offset, size_t n) {
        headBytes.resize(n);
        // Skips the 4-byte length; the head starts the body.
        if (!read(offset + 4, headBytes.data(), headBytes.size()))
            return false;
        Reader r(headBytes.data(), headBytes.size());
        std::string why;
        State candidate;
        // A head cut short by the guessed size fails here like damage, which the second try over
        // the whole body covers.
        if (!readHead(
                r, candidate, [](Token&) {}, why))
            return false;
        head = std::move(candidate);
        return true;
    };
    for (auto it = lastTwo.rbegin(); it != lastTwo.rend(); ++it) {
        const auto [offset, bodySize] = *it;
        // A head is small; one of many tokens or faults is read again whole.
        constexpr size_t kHeadGuess = 64 * 1024;
        // First at most 64 KiB; only a larger body that failed is read whole. A 10,000-byte body
        // is read once, whole.
        if (tryHead(offset, std::min<size_t>(bodySize, kHeadGuess)) ||
            (bodySize > kHeadGuess && tryHead(offset, bodySize)))
            return true;
    }
    // Neither of the last two frames gave a head.
    return false;
}

bool loadRecord(const Object& summary, Bytes& out) {
    // A summary with no file has nothing to read.
    if (!summary.file)
        return false;
    out.resize(summary.length);
    // The whole record, kind to checksum, at the offset applyBody gave it.
    return readAllAt(summary.file->fd, out.data(), out.size(), summary.offset);
}

bool loadObject(const Object& summary, Object& out, std::string* why) {
    // When summary() is false the object is returned as it is, with no file read.
    if (!summary.summary()) {
        out = summary;
        return true;
    }
    Bytes record;
    std::string reason = "cannot read the object's record";
    PutRecord put;
    Object full;
    auto visit = [&full](CK_ATTRIBUTE_TYPE type, const uint8_t* value, size_t n) {
        full.attrs.emplace(type, Bytes(value, value + n));
    };
    // A record whose handle differs from the summary's is not this object's and counts as failure.
    if (!loadRecord(summary, record) || !readPut(record.data(), record.size(), put, visit, reason) ||
        put.handle != summary.handle) {
        if (why)
            *why = reason;
        return false;
    }
    full.handle = summary.handle;
    out = std::move(full);
    return true;
}

} // namespace cv5::vtoken
