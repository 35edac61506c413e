/*
 * Holds the in-memory model of the token state and its older whole-state binary form. encodeState
 * writes the magic, the version, the state fields, each token's head and full objects, then the
 * faults and an FNV-1a checksum of everything before it. decodeState checks that checksum and then
 * rebuilds a State, testing every decoded value against the limits in state.h; decodeFaults steps
 * over the same layout to reach only the faults. ObjectTable lays a map of changes over a shared,
 * sorted frozen vector, so copies of a State share their unchanged objects. Summaries keep their
 * small attributes packed by packAttribute and read back by findPacked.
 */
#include "vtoken/core/state.h"

#include "vtoken/core/codec.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace cv5::vtoken {

namespace {

using namespace codec;

// First bytes of every file encodeState writes; decodeState and decodeFaults refuse data that does
// not start with them.
constexpr char kMagic[8] = {'C', 'V', '5', 'V', 'T', 'O', 'K', 'N'};
// Version 2 adds the token's identity; version 1 files are still read.
constexpr uint32_t kFormatVersion = 2;
constexpr uint32_t kFormatVersionWithoutIds = 1;
// Fixed costs that objectSize charges per object and per attribute, on top of the value bytes.
constexpr uint64_t kObjectOverhead = 32;
constexpr uint64_t kAttributeOverhead = 8;

} // namespace

namespace codec {

// Field order here is the file layout: readTokenHead and decodeFaults read the same fields in the
// same order, so a change must be made in all three.
void writeTokenHead(Writer& w, const Token& t) {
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
}

// withId is false for version 1 files, which leaves t.id empty; such a token then matches
// findToken only with an empty identity.
void readTokenHead(Reader& r, Token& t, bool withId) {
    t.serial = r.str();
    t.label = r.str();
    t.flags = r.u64();
    t.so = readPin(r);
    t.user = readPin(r);
    t.totalMemory = r.u64();
    t.maxRsaBits = r.u32();
    t.slot = r.u32();
    t.epoch = r.u64();
    if (withId)
        t.id = r.bytes();
}

// Returns an empty string when the head is acceptable, otherwise the first reason found. It must
// run before the token is pushed into s.tokens, because the slot check relies on s.inSlot seeing
// only the tokens decoded earlier.
std::string tokenHeadProblem(const State& s, const Token& t) {
    auto pinOk = [](const PinRecord& pin) {
        return pin.salt.size() <= kMaxPinSaltSize && pin.hash.size() <= kMaxPinHashSize &&
               pin.iterations <= kMaxPinIterations && pin.triesLeft <= kMaxPinTries &&
               pin.maxTries <= kMaxPinTries;
    };
    if (t.id.size() > kTokenIdSize)
        return "identity of token '" + t.serial + "' too long";
    if (t.serial.size() > kMaxSerialSize || t.label.size() > kMaxLabelSize)
        return "token serial or label too long";
    if (!pinOk(t.so) || !pinOk(t.user))
        return "PIN record of token '" + t.serial + "' out of range";
    // Slots run from 1 to slotCount, and 0 means not in a reader. With slotCount 2, slot 3 is
    // refused, and slot 2 is refused when an earlier token already sits in it.
    if (t.slot > s.slotCount || (t.slot != 0 && s.inSlot(t.slot)))
        return "token '" + t.serial + "' in slot " + std::to_string(t.slot) + " out of range or taken";
    if (t.totalMemory < kMinTokenMemory || t.totalMemory > kMaxTokenMemory)
        return "token '" + t.serial + "' has memory " + std::to_string(t.totalMemory) + " out of range";
    if (t.maxRsaBits < kMinRsaBits || t.maxRsaBits > kMaxRsaBits)
        return "token '" + t.serial + "' takes RSA keys of " + std::to_string(t.maxRsaBits) +
               " bits, out of range";
    return {};
}

void writeFaults(Writer& w, const std::vector<Fault>& faults) {
    w.u32(static_cast<uint32_t>(faults.size()));
    for (const auto& f : faults) {
        w.str(f.function);
        w.u64(f.code);
        w.u32(f.count);
        w.u32(f.skip);
    }
}

// Appends to faults rather than replacing them. The loop ends once the reader fails, and that
// failure is left to the caller's r.ok() check; only an over-long name is reported here.
std::string readFaults(Reader& r, std::vector<Fault>& faults) {
    uint32_t faultCount = r.u32();
    for (uint32_t i = 0; i < faultCount && r.ok(); ++i) {
        Fault f;
        f.function = r.str();
        f.code = r.u64();
        f.count = r.u32();
        f.skip = r.u32();
        if (f.function.size() > kMaxFaultNameSize)
            return "fault function name too long";
        faults.push_back(std::move(f));
    }
    return {};
}

} // namespace codec

// The descriptor is owned here, and summaries share the StoredFile through a shared_ptr, so the
// file stays open until the last summary made from it is gone.
StoredFile::~StoredFile() {
    if (fd >= 0)
        close(fd);
}

const Bytes* Object::find(CK_ATTRIBUTE_TYPE type) const {
    auto it = attrs.find(type);
    return it == attrs.end() ? nullptr : &it->second;
}

// A full object answers from attrs. A summary answers only for the attributes packed into it, with
// data pointing into packed, so the pointer is valid only while the object lives.
bool Object::view(CK_ATTRIBUTE_TYPE type, const uint8_t*& data, size_t& size) const {
    if (!summary()) {
        const Bytes* v = find(type);
        if (!v)
            return false;
        data = v->data();
        size = v->size();
        return true;
    }
    return findPacked(packed, type, data, size);
}

CK_ULONG Object::ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) const {
    const uint8_t* data = nullptr;
    size_t size = 0;
    // A value of any other width, a 4-byte one for example, gives the fallback rather than a
    // partial read.
    if (!view(type, data, size) || size != sizeof(CK_ULONG))
        return fallback;
    CK_ULONG out;
    std::memcpy(&out, data, sizeof out);
    return out;
}

bool Object::flag(CK_ATTRIBUTE_TYPE type, bool fallback) const {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!view(type, data, size) || size == 0)
        return fallback;
    return data[0] != 0;
}

uint64_t Object::size() const {
    // A summary has empty attrs, so its size comes from bytes, which is recorded for the whole
    // object.
    return summary() ? bytes : objectSize(attrs);
}

// Each entry is one length byte, then the type in four bytes least significant first, then the
// value. Type 0x102 with a 2-byte value gives 02 02 01 00 00 followed by those 2 bytes. A larger
// type, or a value over 255 bytes, is refused before anything is appended.
bool packAttribute(Bytes& packed, CK_ATTRIBUTE_TYPE type, const uint8_t* data, size_t size) {
    if (type > 0xFFFFFFFFu || size > 0xFF)
        return false;
    packed.push_back(static_cast<uint8_t>(size));
    for (int i = 0; i < 4; ++i)
        packed.push_back(static_cast<uint8_t>(uint64_t(type) >> (8 * i)));
    packed.insert(packed.end(), data, data + size);
    return true;
}

bool findPacked(const Bytes& packed, CK_ATTRIBUTE_TYPE type, const uint8_t*& data, size_t& size) {
    size_t at = 0;
    // Walks the entries in order and returns the first one with the matching type; fewer than 5
    // bytes left at the end stops the walk.
    while (packed.size() - at >= 5) {
        const size_t n = packed[at];
        uint64_t t = 0;
        for (int i = 0; i < 4; ++i)
            t |= uint64_t(packed[at + 1 + i]) << (8 * i);
        at += 5;
        // A length reaching past the end of packed means the entry is cut short, so the search
        // gives up rather than read beyond it.
        if (packed.size() - at < n)
            return false;
        if (t == type) {
            data = packed.data() + at;
            size = n;
            return true;
        }
        at += n;
    }
    return false;
}

// frozen_ is sorted by handle, so a binary search finds the entry; frozen_ stays null until
// something is first frozen.
const ObjectTable::Ptr* ObjectTable::frozenEntry(CK_OBJECT_HANDLE handle) const {
    if (!frozen_)
        return nullptr;
    auto it = std::lower_bound(frozen_->begin(), frozen_->end(), handle,
                               [](const Ptr& p, CK_OBJECT_HANDLE h) { return p->handle < h; });
    return it != frozen_->end() && (*it)->handle == handle ? &*it : nullptr;
}

// changes_ overrides the frozen table. A null entry there marks a removal and hides the frozen
// object, so the answer is nullptr without looking further.
const ObjectTable::Ptr* ObjectTable::entry(CK_OBJECT_HANDLE handle) const {
    if (auto it = changes_.find(handle); it != changes_.end())
        return it->second ? &it->second : nullptr;
    return frozenEntry(handle);
}

const Object* ObjectTable::find(CK_OBJECT_HANDLE handle) const {
    const Ptr* p = entry(handle);
    return p ? p->get() : nullptr;
}

const Object& ObjectTable::at(CK_OBJECT_HANDLE handle) const {
    const Object* o = find(handle);
    if (!o)
        throw std::out_of_range("no object " + std::to_string(handle));
    return *o;
}

void ObjectTable::put(Object object) {
    put(std::make_shared<const Object>(std::move(object)));
}

// size_ grows only when the handle was not visible before, so replacing an object keeps the count.
// The shared frozen vector is never touched; the object goes into changes_.
void ObjectTable::put(Ptr object) {
    const CK_OBJECT_HANDLE handle = object->handle;
    if (!find(handle))
        ++size_;
    changes_[handle] = std::move(object);
}

// A handle present in the frozen table needs a null marker in changes_ to hide it; one that lived
// only in changes_ is simply dropped.
void ObjectTable::erase(CK_OBJECT_HANDLE handle) {
    if (!find(handle))
        return;
    --size_;
    if (frozenEntry(handle))
        changes_[handle] = nullptr;
    else
        changes_.erase(handle);
}

void ObjectTable::merge(const ObjectTable& other) {
    // Each visible object of other is put here by pointer, so both tables then share those
    // objects; removals in other are not carried over.
    other.forEachPtr([this](const Ptr& p) { put(p); });
}

// Merges the sorted frozen vector with the ordered changes map. A change wins on an equal handle,
// and null changes are skipped: frozen 1, 3, 5 with changes {3: null, 4: X} visits 1, 4 and 5.
void ObjectTable::forEachPtr(const std::function<void(const Ptr&)>& f) const {
    static const Frozen kEmpty;
    const Frozen& base = frozen_ ? *frozen_ : kEmpty;
    auto b = base.begin();
    auto c = changes_.begin();
    while (b != base.end() || c != changes_.end()) {
        if (c == changes_.end() || (b != base.end() && (*b)->handle < c->first)) {
            f(*b);
            ++b;
            continue;
        }
        if (b != base.end() && (*b)->handle == c->first)
            ++b;
        if (c->second)
            f(c->second);
        ++c;
    }
}

void ObjectTable::forEach(const std::function<void(const Object&)>& f) const {
    forEachPtr([&f](const Ptr& p) { f(*p); });
}

std::vector<CK_OBJECT_HANDLE> ObjectTable::handles() const {
    std::vector<CK_OBJECT_HANDLE> out;
    out.reserve(size_);
    forEachPtr([&out](const Ptr& p) { out.push_back(p->handle); });
    return out;
}

// Objects are compared by pointer, not by content, so putting an equal copy still counts as a
// change.
void ObjectTable::changesSince(const ObjectTable& older,
                               const std::function<void(CK_OBJECT_HANDLE, const Ptr&)>& f) const {
    static const Ptr kNone;
    // Tables built on the same frozen vector can differ only at handles listed in either one's
    // changes. kNone is passed for a handle that is no longer present here.
    if (frozen_ == older.frozen_) {
        // Only the handles either side changed over the shared table can differ.
        std::map<CK_OBJECT_HANDLE, bool> touched;
        for (const auto& [h, p] : changes_)
            touched[h] = true;
        for (const auto& [h, p] : older.changes_)
            touched[h] = true;
        for (const auto& [h, unused] : touched) {
            const Ptr* now = entry(h);
            const Ptr* before = older.entry(h);
            if ((now ? now->get() : nullptr) != (before ? before->get() : nullptr))
                f(h, now ? *now : kNone);
        }
        return;
    }
    // Different frozen tables need full walks: first every object here that is new or is a
    // different pointer, then every handle of older that is gone here.
    forEachPtr([&](const Ptr& p) {
        const Ptr* before = older.entry(p->handle);
        if (!before || before->get() != p.get())
            f(p->handle, p);
    });
    older.forEachPtr([&](const Ptr& p) {
        if (!find(p->handle))
            f(p->handle, kNone);
    });
}

// Builds a fresh vector instead of altering the shared one, so other copies that still hold the
// old frozen_ see no change. A threshold of 0 folds every pending change.
void ObjectTable::settle(size_t threshold) {
    if (changes_.size() <= threshold)
        return;
    auto next = std::make_shared<Frozen>();
    next->reserve(size_);
    forEachPtr([&next](const Ptr& p) { next->push_back(p); });
    changes_.clear();
    frozen_ = std::move(next);
}

// With two attributes of 4 and 10 bytes: 32 + (8 + 4) + (8 + 10) = 62.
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
    // Clamped at 0: usedBytes can exceed totalMemory, and the subtraction is unsigned.
    return used >= totalMemory ? 0 : totalMemory - used;
}

// With a user PIN of maxTries 6 and triesLeft 1, the flags get COUNT_LOW and FINAL_TRY; at
// triesLeft 0 they get COUNT_LOW and LOCKED. A PIN that is not set adds nothing.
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

// A token made again under the same serial carries a different id, so a caller holding the old
// identity gets nullptr.
Token* State::findToken(const std::string& serial, const Bytes& id) {
    Token* t = findSerial(serial);
    return t && t->id == id ? t : nullptr;
}

const Token* State::findToken(const std::string& serial, const Bytes& id) const {
    return const_cast<State*>(this)->findToken(serial, id);
}

Token* State::inSlot(uint32_t slot) {
    // Slot 0 means not in a reader; without this check, every unplaced token would match it.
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
    // Each token adds one and a half times its usedBytes plus 256 bytes for its head, on a
    // 4096-byte base; an estimate that is too low only costs a later regrowth.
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
        writeTokenHead(w, t);
        w.u32(static_cast<uint32_t>(t.objects.size()));
        // Objects go out in handle order, and their attributes in type order, because both
        // containers are ordered.
        t.objects.forEach([&w](const Object& obj) {
            w.u64(obj.handle);
            w.u32(static_cast<uint32_t>(obj.attrs.size()));
            for (const auto& [type, value] : obj.attrs) {
                w.u64(type);
                w.bytes(value);
            }
        });
    }
    writeFaults(w, state.faults);
    // The checksum covers every byte before it, the magic included, and is appended last;
    // decodeState reads these final 8 bytes least significant byte first.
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
    // 20 bytes is the smallest size that can hold the magic, the version and the checksum.
    if (data.size() < sizeof kMagic + 12 || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
        return refuse("not a token state file");
    // Rebuilds the trailing checksum from its 8 bytes and compares it with FNV-1a over everything
    // before it.
    size_t body = data.size() - 8;
    uint64_t stored = 0;
    for (int i = 0; i < 8; ++i)
        stored |= uint64_t(data[body + i]) << (8 * i);
    if (stored != fnv1a(data.data(), body))
        return refuse("checksum mismatch");

    // The checksum only tells that the file is as its writer left it; every count and length below is
    // checked against its limit before the value is used.
    Reader r(data.data() + sizeof kMagic, body - sizeof kMagic);
    // The Reader covers only the bytes between the magic and the checksum, so atEnd at the close
    // means nothing was left over.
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
    // Every loop also stops once the reader fails, so a huge count in a short file cannot run on;
    // the failure surfaces in the final r.ok() check.
    for (uint32_t i = 0; i < tokenCount && r.ok(); ++i) {
        Token t;
        readTokenHead(r, t, version != kFormatVersionWithoutIds);
        if (!r.ok())
            break;
        // Head limits are checked before any object is read, so a refused token never allocates
        // its objects.
        if (std::string problem = tokenHeadProblem(s, t); !problem.empty())
            return refuse(problem);
        uint32_t objectCount = r.u32();
        for (uint32_t j = 0; j < objectCount && r.ok(); ++j) {
            Object o;
            o.handle = r.u64();
            uint32_t attrCount = r.u32();
            for (uint32_t k = 0; k < attrCount && r.ok(); ++k) {
                CK_ATTRIBUTE_TYPE type = r.u64();
                o.attrs[type] = r.bytes();
            }
            // usedBytes is not stored in the file; it is rebuilt here from the objects as they are
            // read.
            t.usedBytes += objectSize(o.attrs);
            // Checked as the objects come: a token full beyond its memory stops the decoding at once.
            if (t.usedBytes > t.totalMemory)
                return refuse("token '" + t.serial + "' holds more than its memory (" +
                              std::to_string(t.totalMemory) + " bytes) in its first " +
                              std::to_string(j + 1) + " of " + std::to_string(objectCount) + " objects");
            t.objects.put(std::move(o));
        }
        // settle(0) folds every decoded object into one frozen vector, so copies of the decoded
        // state share the objects instead of each copying a map.
        t.objects.settle(0);
        s.tokens.push_back(std::move(t));
    }
    if (std::string problem = readFaults(r, s.faults); !problem.empty())
        return refuse(problem);
    if (!r.ok() || !r.atEnd())
        return refuse("truncated or trailing data");
    return s;
}

std::optional<std::vector<Fault>> decodeFaults(const uint8_t* data, size_t size) {
    if (!data || size < sizeof kMagic + 12 || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    // The range leaves out the trailing checksum, which is never verified here.
    Reader r(data + sizeof kMagic, size - 8 - sizeof kMagic);
    const uint32_t version = r.u32();
    if (version != kFormatVersion && version != kFormatVersionWithoutIds)
        return std::nullopt;
    r.u64(); // generation
    r.u32(); // slot count
    r.u64(); // next handle
    const uint32_t tokenCount = r.u32();
    // This loop must step over exactly what writeTokenHead, with its two PIN records, and
    // encodeState's object loop write; any change to that layout has to be mirrored here.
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
    // A leftover byte or a failed read rejects the whole result, so a damaged layout gives nullopt
    // rather than misread faults.
    if (!r.ok() || !r.atEnd())
        return std::nullopt;
    return faults;
}

} // namespace cv5::vtoken
