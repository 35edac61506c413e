// Little-endian fields with length-prefixed values, shared by the state file's two forms.
#pragma once

#include <cstdint>
#include <string>

#include "vtoken/core/state.h"

namespace cv5::vtoken::codec {

// This is 64-bit FNV-1a: each byte is XORed into the hash, which is then multiplied by the prime,
// so an empty range returns the starting value unchanged.
inline uint64_t fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Builds a value least significant byte first: bytes 01 02 03 04 give 0x04030201. There is no
// bounds check, so the caller must make sure four bytes can be read (eight for le64).
inline uint32_t le32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

inline uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

class Writer {
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i)
            out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // The value is preceded by its length as a u32, which is the layout Reader::bytes and skip
    // expect.
    void bytes(const Bytes& b) {
        u32(static_cast<uint32_t>(b.size()));
        out_.insert(out_.end(), b.begin(), b.end());
    }
    void str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    Bytes& out() { return out_; }

private:
    Bytes out_;
};

// After any short read the reader stays failed for good. Every later read then returns zero, empty
// or null without moving, so a parser can read a whole record and check ok() once at the end.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return p_ == end_; }
    uint8_t u8() {
        if (!need(1))
            return 0;
        return *p_++;
    }
    uint32_t u32() {
        if (!need(4))
            return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(*p_++) << (8 * i);
        return v;
    }
    uint64_t u64() {
        if (!need(8))
            return 0;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(*p_++) << (8 * i);
        return v;
    }
    // A length greater than the bytes left fails the reader and returns empty; the four length
    // bytes have already been consumed.
    Bytes bytes() {
        uint32_t n = u32();
        if (!need(n))
            return {};
        Bytes b(p_, p_ + n);
        p_ += n;
        return b;
    }
    std::string str() {
        uint32_t n = u32();
        if (!need(n))
            return {};
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    // n raw bytes, in place; null when fewer are left.
    const uint8_t* take(size_t n) {
        if (!need(n))
            return nullptr;
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    // After a failure this reports zero, even though the position may still be short of the end.
    size_t remaining() const { return ok_ ? static_cast<size_t>(end_ - p_) : 0; }
    // Steps over a length-prefixed value.
    void skip() {
        uint32_t n = u32();
        if (need(n))
            p_ += n;
    }

private:
    // Comparing n with the bytes left, instead of forming p_ + n, means a huge length read from
    // damaged data cannot overflow the pointer.
    bool need(size_t n) {
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// The field order here must match readPin exactly: flag, salt, hash, iterations, tries left,
// maximum tries.
inline void writePin(Writer& w, const PinRecord& pin) {
    w.u8(pin.set ? 1 : 0);
    w.bytes(pin.salt);
    w.bytes(pin.hash);
    w.u32(pin.iterations);
    w.u32(pin.triesLeft);
    w.u32(pin.maxTries);
}

// Any nonzero flag byte reads as set. A truncated record leaves the later fields zero or empty and
// the reader failed, which the caller must check.
inline PinRecord readPin(Reader& r) {
    PinRecord pin;
    pin.set = r.u8() != 0;
    pin.salt = r.bytes();
    pin.hash = r.bytes();
    pin.iterations = r.u32();
    pin.triesLeft = r.u32();
    pin.maxTries = r.u32();
    return pin;
}

// A token without its objects, and the checks every reader makes on it before using it (against the
// tokens of s read so far); an empty answer when it passes.
void writeTokenHead(Writer& w, const Token& t);
void readTokenHead(Reader& r, Token& t, bool withId);
std::string tokenHeadProblem(const State& s, const Token& t);
void writeFaults(Writer& w, const std::vector<Fault>& faults);
std::string readFaults(Reader& r, std::vector<Fault>& faults);

} // namespace cv5::vtoken::codec
