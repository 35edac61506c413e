#pragma once
// The text form of the HKEY_LOCAL_MACHINE file: the registry-export format of regedit
// ("Windows Registry Editor Version 5.00"), kept in UTF-8 rather than regedit's UTF-16LE so that it
// reads well in any editor. Every value keeps its exact bytes: string data is written as "text" only
// when it is plain printable ASCII with one terminating NUL, otherwise as hex(1):.. bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv5::platform::regfile {

struct Value {
    std::string name; // "" is the key's default value ("@" in the file)
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct Key {
    std::string path; // below HKEY_LOCAL_MACHINE, components joined by '\'
    std::vector<Value> values;
};

struct Document {
    std::vector<Key> keys;

    Key* findKey(std::string_view path);
    // Creates the key and its missing parents; created is set when anything was added.
    Key& ensureKey(std::string_view path, bool& created);
};

Value* findValue(Key& key, std::string_view name);
bool namesEqual(std::string_view a, std::string_view b); // ASCII case folded, as key and value names compare

struct ParseError {
    int line = 0;
    std::string message;
};

std::optional<Document> parse(std::string_view text, ParseError& error);
std::string serialize(const Document& doc);

} // namespace cv5::platform::regfile
