#pragma once
// The text form of the HKEY_LOCAL_MACHINE file: the registry-export format of regedit
// ("Windows Registry Editor Version 5.00"), kept in UTF-8 rather than regedit's UTF-16LE so that it
// reads well in any editor. Every value keeps its exact bytes: string data is written as "text" only
// when it is plain printable ASCII with one terminating NUL, otherwise as hex(1):.. bytes.
// Parsing and writing take time and memory in proportion to the text, however deep its keys are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cv5::platform::regfile {

struct Value {
    std::string name; // "" is the key's default value ("@" in the file)
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

inline constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);

// Keys form a tree: each holds its own name and its parent's index, so a key of any depth costs memory
// in proportion to its own name only.
struct Key {
    std::string name;            // this level's name, as first spelt
    std::size_t parent = kNoKey; // index in Document::keys; kNoKey for a key right below the root
    // Created in its own right (a key line, or RegCreateKeyEx). A key that only exists as the parent of
    // a deeper one gets a line of its own when written only once it holds a value.
    bool listed = false;
    std::vector<Value> values;
    std::unordered_map<std::string, std::size_t> children; // by ASCII case-folded name
};

struct Document {
    std::vector<Key> keys;
    std::unordered_map<std::string, std::size_t> topKeys; // keys right below the root, by folded name

    const Key* findKey(std::string_view path) const;
    Key* findKey(std::string_view path) {
        return const_cast<Key*>(static_cast<const Document*>(this)->findKey(path));
    }
    // Creates the key and its missing parents, as RegCreateKeyEx does; created is set when anything was
    // added. The key and the parents made become listed, unless parentsListed is false (a key line
    // implies its parents without naming them).
    Key& ensureKey(std::string_view path, bool& created, bool parentsListed = true);
    // Below HKEY_LOCAL_MACHINE, components joined by '\'.
    std::string pathOf(std::size_t index) const;
};

const Value* findValue(const Key& key, std::string_view name);
inline Value* findValue(Key& key, std::string_view name) {
    return const_cast<Value*>(findValue(static_cast<const Key&>(key), name));
}
bool namesEqual(std::string_view a, std::string_view b); // ASCII case folded, as key and value names compare

struct ParseError {
    int line = 0;
    std::string message;
};

std::optional<Document> parse(std::string_view text, ParseError& error);
std::string serialize(const Document& doc);

} // namespace cv5::platform::regfile
