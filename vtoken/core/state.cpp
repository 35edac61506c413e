#include "vtoken/core/state.h"

#include <cstring>

namespace cv5::vtoken {

namespace {

constexpr char kMagic[8] = {'C', 'V', '5', 'V', 'T', 'O', 'K', 'N'};
// Version 2 adds the token's identity; version 1 files are still read.
constexpr uint32_t kFormatVersion = 2;
constexpr uint32_t kFormatVersionWithoutIds = 1;
constexpr uint64_t kObjectOverhead = 32;
constexpr uint64_t kAttributeOverhead = 8;

uint64_t fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ULL;
    }
    return h;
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
    // Steps over a length-prefixed value.
    void skip() {
        uint32_t n = u32();
        if (need(n))
            p_ += n;
    }

private:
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

void writePin(Writer& w, const PinRecord& pin) {
    w.u8(pin.set ? 1 : 0);
    w.bytes(pin.salt);
    w.bytes(pin.hash);
    w.u32(pin.iterations);
    w.u32(pin.triesLeft);
    w.u32(pin.maxTries);
}

PinRecord readPin(Reader& r) {
    PinRecord pin;
    pin.set = r.u8() != 0;
    pin.salt = r.bytes();
    pin.hash = r.bytes();
    pin.iterations = r.u32();
    pin.triesLeft = r.u32();
    pin.maxTries = r.u32();
    return pin;
}

} // namespace

const Bytes* Object::find(CK_ATTRIBUTE_TYPE type) const {
    auto it = attrs.find(type);
    return it == attrs.end() ? nullptr : &it->second;
}

CK_ULONG Object::ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) const {
    const Bytes* v = find(type);
    if (!v || v->size() != sizeof(CK_ULONG))
        return fallback;
    CK_ULONG out;
    std::memcpy(&out, v->data(), sizeof out);
    return out;
}

bool Object::flag(CK_ATTRIBUTE_TYPE type, bool fallback) const {
    const Bytes* v = find(type);
    if (!v || v->empty())
        return fallback;
    return (*v)[0] != 0;
}

uint64_t objectSize(const AttributeMap& attrs) {
    uint64_t size = kObjectOverhead;
    for (const auto& [type, value] : attrs)
        size += kAttributeOverhead + value.size();
    return size;
}

uint64_t Token::usedMemory() const {
    return usedBytes;
}

uint64_t Token::freeMemory() const {
    uint64_t used = usedMemory();
    return used >= totalMemory ? 0 : totalMemory - used;
}

CK_FLAGS Token::tokenFlags() const {
    CK_FLAGS f = (flags & kStoredTokenFlags) | CKF_CLOCK_ON_TOKEN;
    if (user.set && user.triesLeft < user.maxTries)
        f |= CKF_USER_PIN_COUNT_LOW;
    if (user.set && user.triesLeft == 1)
        f |= CKF_USER_PIN_FINAL_TRY;
    if (user.set && user.triesLeft == 0)
        f |= CKF_USER_PIN_LOCKED;
    if (so.set && so.triesLeft < so.maxTries)
        f |= CKF_SO_PIN_COUNT_LOW;
    if (so.set && so.triesLeft == 1)
        f |= CKF_SO_PIN_FINAL_TRY;
    if (so.set && so.triesLeft == 0)
        f |= CKF_SO_PIN_LOCKED;
    return f;
}

Token* State::findSerial(const std::string& serial) {
    for (auto& t : tokens)
        if (t.serial == serial)
            return &t;
    return nullptr;
}

const Token* State::findSerial(const std::string& serial) const {
    return const_cast<State*>(this)->findSerial(serial);
}

Token* State::findToken(const std::string& serial, const Bytes& id) {
    Token* t = findSerial(serial);
    return t && t->id == id ? t : nullptr;
}

const Token* State::findToken(const std::string& serial, const Bytes& id) const {
    return const_cast<State*>(this)->findToken(serial, id);
}

Token* State::inSlot(uint32_t slot) {
    if (slot == 0)
        return nullptr;
    for (auto& t : tokens)
        if (t.slot == slot)
            return &t;
    return nullptr;
}

const Token* State::inSlot(uint32_t slot) const {
    return const_cast<State*>(this)->inSlot(slot);
}

Bytes encodeState(const State& state) {
    Writer w;
    // An object encodes in at most 1.5 times its objectSize: one allocation instead of a growing copy.
    size_t expected = 4096;
    for (const auto& t : state.tokens)
        expected += t.usedBytes + t.usedBytes / 2 + 256;
    w.out().reserve(expected);
    for (char c : kMagic)
        w.u8(static_cast<uint8_t>(c));
    w.u32(kFormatVersion);
    w.u64(state.generation);
    w.u32(state.slotCount);
    w.u64(state.nextHandle);
    w.u32(static_cast<uint32_t>(state.tokens.size()));
    for (const auto& t : state.tokens) {
        w.str(t.serial);
        w.str(t.label);
        w.u64(t.flags);
        writePin(w, t.so);
        writePin(w, t.user);
        w.u64(t.totalMemory);
        w.u32(t.maxRsaBits);
        w.u32(t.slot);
        w.u64(t.epoch);
        w.bytes(t.id);
        w.u32(static_cast<uint32_t>(t.objects.size()));
        for (const auto& [handle, obj] : t.objects) {
            w.u64(handle);
            w.u32(static_cast<uint32_t>(obj.attrs.size()));
            for (const auto& [type, value] : obj.attrs) {
                w.u64(type);
                w.bytes(value);
            }
        }
    }
    w.u32(static_cast<uint32_t>(state.faults.size()));
    for (const auto& f : state.faults) {
        w.str(f.function);
        w.u64(f.code);
        w.u32(f.count);
        w.u32(f.skip);
    }
    uint64_t sum = fnv1a(w.out().data(), w.out().size());
    w.u64(sum);
    return std::move(w.out());
}

std::optional<State> decodeState(const Bytes& data, std::string* why) {
    auto refuse = [why](const std::string& reason) -> std::optional<State> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (data.size() > kMaxStateFileSize)
        return refuse("larger than " + std::to_string(kMaxStateFileSize) + " bytes");
    if (data.size() < sizeof kMagic + 12 || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
        return refuse("not a token state file");
    size_t body = data.size() - 8;
    uint64_t stored = 0;
    for (int i = 0; i < 8; ++i)
        stored |= uint64_t(data[body + i]) << (8 * i);
    if (stored != fnv1a(data.data(), body))
        return refuse("checksum mismatch");

    // The checksum only tells that the file is as its writer left it; every count and length below is
    // checked against its limit before the value is used.
    Reader r(data.data() + sizeof kMagic, body - sizeof kMagic);
    const uint32_t version = r.u32();
    if (version != kFormatVersion && version != kFormatVersionWithoutIds)
        return refuse("unknown format version");
    State s;
    s.generation = r.u64();
    s.slotCount = r.u32();
    if (r.ok() && (s.slotCount < 1 || s.slotCount > kMaxSlotCount))
        return refuse("slot count " + std::to_string(s.slotCount) + " out of range");
    s.nextHandle = r.u64();
    uint32_t tokenCount = r.u32();
    auto pinOk = [](const PinRecord& pin) {
        return pin.salt.size() <= kMaxPinSaltSize && pin.hash.size() <= kMaxPinHashSize &&
               pin.iterations <= kMaxPinIterations && pin.triesLeft <= kMaxPinTries &&
               pin.maxTries <= kMaxPinTries;
    };
    for (uint32_t i = 0; i < tokenCount && r.ok(); ++i) {
        Token t;
        t.serial = r.str();
        t.label = r.str();
        t.flags = r.u64();
        t.so = readPin(r);
        t.user = readPin(r);
        t.totalMemory = r.u64();
        t.maxRsaBits = r.u32();
        t.slot = r.u32();
        t.epoch = r.u64();
        if (version != kFormatVersionWithoutIds)
            t.id = r.bytes();
        if (!r.ok())
            break;
        if (t.id.size() > kTokenIdSize)
            return refuse("identity of token '" + t.serial + "' too long");
        if (t.serial.size() > kMaxSerialSize || t.label.size() > kMaxLabelSize)
            return refuse("token serial or label too long");
        if (!pinOk(t.so) || !pinOk(t.user))
            return refuse("PIN record of token '" + t.serial + "' out of range");
        if (t.slot > s.slotCount || (t.slot != 0 && s.inSlot(t.slot)))
            return refuse("token '" + t.serial + "' in slot " + std::to_string(t.slot) +
                          " out of range or taken");
        if (t.totalMemory < kMinTokenMemory || t.totalMemory > kMaxTokenMemory)
            return refuse("token '" + t.serial + "' has memory " + std::to_string(t.totalMemory) +
                          " out of range");
        if (t.maxRsaBits < kMinRsaBits || t.maxRsaBits > kMaxRsaBits)
            return refuse("token '" + t.serial + "' takes RSA keys of " + std::to_string(t.maxRsaBits) +
                          " bits, out of range");
        uint32_t objectCount = r.u32();
        for (uint32_t j = 0; j < objectCount && r.ok(); ++j) {
            Object o;
            o.handle = r.u64();
            uint32_t attrCount = r.u32();
            for (uint32_t k = 0; k < attrCount && r.ok(); ++k) {
                CK_ATTRIBUTE_TYPE type = r.u64();
                o.attrs[type] = r.bytes();
            }
            t.usedBytes += objectSize(o.attrs);
            // Checked as the objects come: a token full beyond its memory stops the decoding at once.
            if (t.usedBytes > t.totalMemory)
                return refuse("token '" + t.serial + "' holds more than its memory (" +
                              std::to_string(t.totalMemory) + " bytes) in its first " +
                              std::to_string(j + 1) + " of " + std::to_string(objectCount) + " objects");
            t.objects[o.handle] = std::move(o);
        }
        s.tokens.push_back(std::move(t));
    }
    uint32_t faultCount = r.u32();
    for (uint32_t i = 0; i < faultCount && r.ok(); ++i) {
        Fault f;
        f.function = r.str();
        f.code = r.u64();
        f.count = r.u32();
        f.skip = r.u32();
        if (f.function.size() > kMaxFaultNameSize)
            return refuse("fault function name too long");
        s.faults.push_back(std::move(f));
    }
    if (!r.ok() || !r.atEnd())
        return refuse("truncated or trailing data");
    return s;
}

std::optional<std::vector<Fault>> decodeFaults(const uint8_t* data, size_t size) {
    if (!data || size < sizeof kMagic + 12 || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    Reader r(data + sizeof kMagic, size - 8 - sizeof kMagic);
    const uint32_t version = r.u32();
    if (version != kFormatVersion && version != kFormatVersionWithoutIds)
        return std::nullopt;
    r.u64(); // generation
    r.u32(); // slot count
    r.u64(); // next handle
    const uint32_t tokenCount = r.u32();
    for (uint32_t i = 0; i < tokenCount && r.ok(); ++i) {
        r.skip(); // serial
        r.skip(); // label
        r.u64();  // flags
        for (int pin = 0; pin < 2; ++pin) {
            r.u8();
            r.skip();
            r.skip();
            r.u32();
            r.u32();
            r.u32();
        }
        r.u64(); // total memory
        r.u32(); // max RSA bits
        r.u32(); // slot
        r.u64(); // epoch
        if (version != kFormatVersionWithoutIds)
            r.skip(); // identity
        const uint32_t objectCount = r.u32();
        for (uint32_t j = 0; j < objectCount && r.ok(); ++j) {
            r.u64();
            const uint32_t attrCount = r.u32();
            for (uint32_t k = 0; k < attrCount && r.ok(); ++k) {
                r.u64();
                r.skip();
            }
        }
    }
    std::vector<Fault> faults;
    const uint32_t faultCount = r.u32();
    for (uint32_t i = 0; i < faultCount && r.ok(); ++i) {
        Fault f;
        f.function = r.str();
        f.code = r.u64();
        f.count = r.u32();
        f.skip = r.u32();
        faults.push_back(std::move(f));
    }
    if (!r.ok() || !r.atEnd())
        return std::nullopt;
    return faults;
}

} // namespace cv5::vtoken
