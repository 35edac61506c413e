// The whole persistent state of the virtual token: reader slots, tokens with
// their PIN records and objects, the handle counter and injected faults.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace cv5::vtoken {

using Bytes = std::vector<uint8_t>;
using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

inline constexpr uint32_t kDefaultSlotCount = 2;
inline constexpr uint32_t kMaxSlotCount = 16;
inline constexpr uint32_t kDefaultUserTries = 6;
inline constexpr uint32_t kDefaultSoTries = 10;
inline constexpr uint64_t kDefaultMemory = 64 * 1024;
inline constexpr uint32_t kDefaultMaxRsaBits = 2048;
inline constexpr uint32_t kMinPinLen = 8;
inline constexpr uint32_t kMaxPinLen = 12;

// Limits a state file must keep; anything beyond them is damage or a crafted file, refused before
// it can make a reader allocate or derive without bound.
inline constexpr uint64_t kMaxStateFileSize = 64ull * 1024 * 1024;
inline constexpr uint32_t kMaxPinIterations = 1000000;
inline constexpr uint32_t kMaxPinTries = 255;
inline constexpr size_t kMaxPinSaltSize = 64;
inline constexpr size_t kMaxPinHashSize = 64;
inline constexpr size_t kMaxSerialSize = 16;
inline constexpr size_t kMaxLabelSize = 32;
inline constexpr size_t kMaxFaultNameSize = 64;
inline constexpr size_t kTokenIdSize = 16;
// A token's own limits, as the tool sets them: its memory and the largest RSA key it takes.
inline constexpr uint64_t kMinTokenMemory = 1024;
inline constexpr uint64_t kMaxTokenMemory = 1ull << 40;
inline constexpr uint32_t kMinRsaBits = 512;
inline constexpr uint32_t kMaxRsaBits = 16384;

struct PinRecord {
    bool set = false;
    Bytes salt;
    Bytes hash;
    uint32_t iterations = 0;
    uint32_t triesLeft = 0;
    uint32_t maxTries = 0;
};

// The file an object summary was read from, open for as long as a summary needs it: the store may
// replace the file meanwhile, and the summary still reads the values it was made from.
struct StoredFile {
    explicit StoredFile(int fd) : fd(fd) {}
    ~StoredFile();
    StoredFile(const StoredFile&) = delete;
    StoredFile& operator=(const StoredFile&) = delete;
    int fd;
};

struct Object {
    Object() = default;
    Object(CK_OBJECT_HANDLE handle, AttributeMap attrs) : handle(handle), attrs(std::move(attrs)) {}

    CK_OBJECT_HANDLE handle = 0;
    AttributeMap attrs; // every attribute; empty in a summary

    // A summary, as the store keeps an object in memory: only the small attributes, packed, and where
    // the whole object lies in the store's file (loadObject reads it when its values are asked).
    Bytes packed;
    std::shared_ptr<const StoredFile> file;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint64_t bytes = 0; // objectSize of the whole object

    bool summary() const { return file != nullptr; }
    // Full objects only: a summary answers nullptr for every attribute.
    const Bytes* find(CK_ATTRIBUTE_TYPE type) const;
    // Any object; false when a summary left the attribute in the store (or the object lacks it).
    bool view(CK_ATTRIBUTE_TYPE type, const uint8_t*& data, size_t& size) const;
    CK_ULONG ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) const;
    bool flag(CK_ATTRIBUTE_TYPE type, bool fallback) const;
    CK_OBJECT_CLASS objectClass() const { return ulong(CKA_CLASS, CKO_VENDOR_DEFINED); }
    bool isPrivate() const { return flag(CKA_PRIVATE, false); }
    uint64_t size() const;
};

// Small attributes packed one after another (length, type, value), as a summary keeps them; false
// (nothing packed) for a type or value too large for the form.
bool packAttribute(Bytes& packed, CK_ATTRIBUTE_TYPE type, const uint8_t* data, size_t size);
bool findPacked(const Bytes& packed, CK_ATTRIBUTE_TYPE type, const uint8_t*& data, size_t& size);

// A token's objects by handle. Copies share one frozen table and carry only the changes made since
// it was frozen, so a transaction's copy of the state costs what it changes, not the token's size.
class ObjectTable {
public:
    using Ptr = std::shared_ptr<const Object>;

    const Object* find(CK_OBJECT_HANDLE handle) const;
    const Object& at(CK_OBJECT_HANDLE handle) const; // throws std::out_of_range
    size_t count(CK_OBJECT_HANDLE handle) const { return find(handle) ? 1 : 0; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void put(Object object);
    void put(Ptr object);
    void erase(CK_OBJECT_HANDLE handle);
    void merge(const ObjectTable& other);
    // In handle order.
    void forEach(const std::function<void(const Object&)>& f) const;
    std::vector<CK_OBJECT_HANDLE> handles() const;
    // Every handle whose object differs from older's (by identity): now is null for a removed one.
    // Cheap when both share the frozen table.
    void changesSince(const ObjectTable& older,
                      const std::function<void(CK_OBJECT_HANDLE handle, const Ptr& now)>& f) const;
    // Folds the changes into a new frozen table once they are many.
    void settle(size_t threshold = 64);
    const Ptr* entry(CK_OBJECT_HANDLE handle) const;
    void forEachPtr(const std::function<void(const Ptr&)>& f) const;

private:
    using Map = std::map<CK_OBJECT_HANDLE, Ptr>;
    // In handle order: a tenth of a map's memory for a table of thousands.
    using Frozen = std::vector<Ptr>;
    const Ptr* frozenEntry(CK_OBJECT_HANDLE handle) const;
    std::shared_ptr<const Frozen> frozen_;
    Map changes_; // null = removed
    size_t size_ = 0;
};

// Flags kept on the token; the lock and count flags are derived from the tries.
inline constexpr CK_FLAGS kStoredTokenFlags =
    CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED | CKF_LOGIN_REQUIRED;

struct Token {
    std::string serial; // at most 16 characters
    std::string label;  // at most 32 bytes, stored without padding
    CK_FLAGS flags = 0; // subset of kStoredTokenFlags
    PinRecord so;
    PinRecord user;
    uint64_t totalMemory = kDefaultMemory;
    uint32_t maxRsaBits = kDefaultMaxRsaBits;
    uint32_t slot = 0;  // 0 = not in a reader
    uint64_t epoch = 1; // changes on insertion and initialisation; sessions of an older epoch are gone
    // Random, given when the token is made: a token deleted and made again under the same serial is
    // another token, and the sessions and logins of the old one never reach it. Empty in states
    // written before tokens had one.
    Bytes id;
    ObjectTable objects;
    // objectSize of all objects, kept by the token operations and the decoder (not stored).
    uint64_t usedBytes = 0;

    uint64_t usedMemory() const;
    uint64_t freeMemory() const;
    CK_FLAGS tokenFlags() const; // stored flags plus the PIN state flags
};

struct Fault {
    std::string function; // "C_Login", "aux1"…
    CK_RV code = CKR_GENERAL_ERROR;
    uint32_t count = 0; // calls that still fail
    uint32_t skip = 0;  // calls that pass before the first failure
};

struct State {
    uint64_t generation = 0;
    uint32_t slotCount = kDefaultSlotCount;
    CK_OBJECT_HANDLE nextHandle = 1; // handles are never reused
    // Bytes the objects' records take in the store's file (kept by the store, not stored).
    uint64_t storedBytes = 0;
    std::vector<Token> tokens;
    std::vector<Fault> faults;

    Token* findSerial(const std::string& serial);
    const Token* findSerial(const std::string& serial) const;
    // The token with this serial when it is still the one with this identity.
    Token* findToken(const std::string& serial, const Bytes& id);
    const Token* findToken(const std::string& serial, const Bytes& id) const;
    Token* inSlot(uint32_t slot);
    const Token* inSlot(uint32_t slot) const;
};

// Storage bytes an object takes on the token (values plus a fixed overhead).
uint64_t objectSize(const AttributeMap& attrs);

// The form of the state file before objects were kept as records of their own; still read, and
// carried over by the store. Encodes full objects only.
// Binary form with a magic, a version and a checksum; decode fails on any damage or on a value
// beyond the limits above, and then sets why (when given) to the reason.
Bytes encodeState(const State& state);
std::optional<State> decodeState(const Bytes& data, std::string* why = nullptr);
// Only the faults of an encoded state: the objects are stepped over, not decoded. The checksum is not
// verified; a damaged file still fails decodeState.
std::optional<std::vector<Fault>> decodeFaults(const uint8_t* data, size_t size);

} // namespace cv5::vtoken
