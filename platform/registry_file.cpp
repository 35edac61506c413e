/*
 * Converts between the registry-export text format and a Document. A Document keeps every key in
 * the flat vector keys; each key stores its parent's index, and a map from its case-folded child
 * names to their indices, with topKeys playing that role for the first level. parse checks the
 * header and then reads "[HKEY_LOCAL_MACHINE\...]" sections and "name"=value lines in the string,
 * dword, hex and hex(t) forms, building keys through ensureKey. serialize walks the keys
 * depth-first with an explicit stack. It writes each value in the most readable form that parse
 * maps back to the same bytes. Key and value names are compared through the ASCII-only fold.
 */
#include "platform/registry_file.h"

#include "platform/codepage.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace cv5::platform::regfile {
namespace {

// Compared with the first non-blank line after trimming.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";
// The same numbers as kRegSz, kRegBinary and kRegDword in registry.h.
constexpr std::uint32_t kSz = 1;
constexpr std::uint32_t kBinary = 3;
constexpr std::uint32_t kDword = 4;

// Only 'a' to 'z' are folded, so bytes of multi-byte UTF-8 letters compare exactly.
char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// '\r' is stripped only at the end, which is enough for lines ending in CRLF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a quoted text starting at s[0] == '"', with \\ and \" escapes; pos ends after the closing quote.
bool readQuoted(std::string_view s, size_t& pos, std::string& out, std::string& why) {
    // pos starts at 1 to skip the opening quote, which callers have already checked. On
    // "\"a\\\"b\"=x" it yields a"b and leaves pos on '='.
    out.clear();
    pos = 1;
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"')
            return true;
        if (c == '\\') {
            if (pos >= s.size() || (s[pos] != '\\' && s[pos] != '"')) {
                why = "unknown escape in quoted text";
                return false;
            }
            c = s[pos++];
        }
        out += c;
    }
    why = "missing closing quote";
    return false;
}

// The inverse of readQuoted: only backslash and quote are escaped, and every other byte is copied
// as it is.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
}

// A blank list gives zero bytes. Otherwise each comma-separated item, once trimmed, must be one or
// two hex digits: "01, a,ff" gives 01 0a ff, while "01,,02" or a trailing comma fails on the empty
// item.
bool parseHexBytes(std::string_view list, std::vector<std::uint8_t>& out, std::string& why) {
    out.clear();
    if (trim(list).empty())
        return true;
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        std::string_view item =
            trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
        if (item.empty() || item.size() > 2) {
            why = "malformed hex byte list";
            return false;
        }
        int v = 0;
        for (char c : item) {
            int d = hexDigit(c);
            if (d < 0) {
                why = "malformed hex byte list";
                return false;
            }
            v = v * 16 + d;
        }
        out.push_back(static_cast<std::uint8_t>(v));
        if (comma == std::string_view::npos)
            return true;
        start = comma + 1;
    }
}

// True only for REG_SZ data of even length with a final 00 00 unit, where every earlier unit is
// printable ASCII (0x20 to 0x7E) with a zero high byte. For "Hi", the bytes are 48 00 69 00 00 00.
// Any other REG_SZ, for example one with an embedded NUL or non-ASCII text, is written as hex(1),
// because only this form reads back byte for byte.
bool isPlainString(const Value& v) {
    const auto& d = v.data;
    if (v.type != kSz || d.size() < 2 || d.size() % 2 != 0)
        return false;
    if (d[d.size() - 2] != 0 || d[d.size() - 1] != 0)
        return false;
    for (size_t i = 0; i + 2 < d.size(); i += 2)
        if (d[i + 1] != 0 || d[i] < 0x20 || d[i] > 0x7E)
            return false;
    return true;
}

// Writes lowercase pairs separated by commas. After every 25th byte, the comma is followed by a
// backslash, a newline and two spaces, which parse joins back into one list. Empty data writes
// nothing, which parseHexBytes reads as zero bytes.
void appendHexList(std::string& out, const std::vector<std::uint8_t>& data) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        out += hex[data[i] >> 4];
        out += hex[data[i] & 15];
        if (i + 1 < data.size()) {
            out += ',';
            if ((i + 1) % 25 == 0)
                out += "\\\n  ";
        }
    }
}

} // namespace

bool namesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

namespace {
// Produces the map keys of topKeys, children and the per-key value index, which is what makes
// lookups ignore ASCII case.
std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = fold(c);
    return out;
}
} // namespace

namespace {

// Calls f on each '\\'-separated component of path, in order; stops when f returns false.
template <class F> void forEachComponent(std::string_view path, F&& f) {
    // "A\\B" gives "A" then "B"; an empty path still calls f once with an empty component.
    std::size_t start = 0;
    while (true) {
        const std::size_t cut = path.find('\\', start);
        if (!f(path.substr(start, cut == std::string_view::npos ? path.npos : cut - start)))
            return;
        if (cut == std::string_view::npos)
            return;
        start = cut + 1;
    }
}

} // namespace

// at == kNoKey stands for the level above the first components, whose map is topKeys. For
// "Software\\X", it looks up "SOFTWARE" in topKeys and then "X" in that key's children. An empty
// path gives null, and the returned pointer is valid only until keys grows.
const Key* Document::findKey(std::string_view path) const {
    std::size_t at = kNoKey;
    bool found = !path.empty();
    forEachComponent(path, [&](std::string_view name) {
        const auto& level = at == kNoKey ? topKeys : keys[at].children;
        const auto it = level.find(folded(name));
        if (it == level.end())
            return found = false;
        at = it->second;
        return true;
    });
    return found ? &keys[at] : nullptr;
}

// The index a new key would get, keys.size(), is offered to emplace; when the name is added, the
// push_back makes that index true. New keys take parentsListed as their listed flag. created is
// only ever set to true, so the caller must start it at false.
Key& Document::ensureKey(std::string_view path, bool& created, bool parentsListed) {
    std::size_t at = kNoKey;
    forEachComponent(path, [&](std::string_view name) {
        auto& level = at == kNoKey ? topKeys : keys[at].children;
        const auto [it, added] = level.emplace(folded(name), keys.size());
        const std::size_t next = it->second;
        if (added) {
            // level and it may live in keys: neither is used once the vector grows.
            keys.push_back(Key{std::string(name), at, parentsListed, {}, {}});
            created = true;
        }
        at = next;
        return true;
    });
    // A key that existed only as an implied parent becomes listed here, which counts as a change,
    // so its own section is written from then on.
    if (!keys[at].listed) {
        keys[at].listed = true;
        created = true;
    }
    return keys[at];
}

// Collects indices from the key up to the top and joins the stored names in reverse, keeping their
// original case; a key B under A gives "A\\B".
std::string Document::pathOf(std::size_t index) const {
    std::vector<std::size_t> chain;
    for (std::size_t at = index; at != kNoKey; at = keys[at].parent)
        chain.push_back(at);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty())
            out += '\\';
        out += keys[*it].name;
    }
    return out;
}

const Value* findValue(const Key& key, std::string_view name) {
    for (auto& v : key.values)
        if (namesEqual(v.name, name))
            return &v;
    return nullptr;
}

// Splits at '\n'. A final line without a newline is kept, and a trailing newline adds no empty
// line. Error lines are counted from 1.
std::optional<Document> parse(std::string_view text, ParseError& error) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<std::string_view> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            if (start < text.size())
                lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    auto fail = [&](size_t index, std::string message) -> std::optional<Document> {
        error.line = static_cast<int>(index + 1);
        error.message = std::move(message);
        return std::nullopt;
    };

    Document doc;
    size_t i = 0;
    while (i < lines.size() && trim(lines[i]).empty())
        ++i;
    if (i == lines.size())
        return fail(0, "empty file, the header line is missing");
    if (trim(lines[i]) != kHeader)
        return fail(i, "first line must be \"" + std::string(kHeader) + "\"");

    Key* current = nullptr;
    // Value names by their case-folded text, so that a key with very many values parses in linear time.
    std::vector<std::unordered_map<std::string, std::size_t>> valueIndex;
    std::size_t currentIndex = 0;
    // lineIndex stays on the value's first line, so errors inside a continued hex list name the
    // line where the value starts.
    for (++i; i < lines.size(); ++i) {
        const size_t lineIndex = i;
        std::string_view line = trim(lines[i]);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return fail(lineIndex, "key line without closing ']'");
            // For "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]", path is "HKEY_LOCAL_MACHINE\\SOFTWARE\\A".
            // Once the root is removed, "\\SOFTWARE\\A" remains and the key is "SOFTWARE\\A".
            std::string_view path = line.substr(1, line.size() - 2);
            if (!path.empty() && path.front() == '-')
                return fail(lineIndex, "key deletions are not supported");
            // The root is matched without regard to case; a path shorter than the root differs in
            // size and fails here.
            if (!namesEqual(path.substr(0, kRoot.size()), kRoot))
                return fail(lineIndex, "only HKEY_LOCAL_MACHINE keys belong in this file");
            path.remove_prefix(kRoot.size());
            if (path.empty()) {
                // Values that follow a bare root section are refused as "value outside of a key".
                current = nullptr; // the root itself holds no values here
                continue;
            }
            if (path.front() != '\\' || path.size() == 1 || path.back() == '\\' ||
                path.find("\\\\") != std::string_view::npos)
                return fail(lineIndex, "malformed key path");
            bool created = false;
            // Parents named only inside this path are left unlisted. A second section for the same
            // key returns the existing one, so their values merge.
            current = &doc.ensureKey(path.substr(1), created, false);
            // current points into doc.keys, which later ensureKey calls may move; it is set again
            // at each section and used only until then. The resize gives every key, parents
            // included, its slot in valueIndex.
            currentIndex = static_cast<std::size_t>(current - doc.keys.data());
            valueIndex.resize(doc.keys.size());
            continue;
        }
        if (line.front() != '"' && line.front() != '@')
            return fail(lineIndex, "expected a [key] or a \"name\"=value line");
        if (!current)
            return fail(lineIndex, "value outside of a key");

        Value v;
        size_t pos = 0;
        std::string why;
        // '@' stands for the default value, whose name stays empty.
        if (line.front() == '@') {
            pos = 1;
        } else if (!readQuoted(line, pos, v.name, why)) {
            return fail(lineIndex, "value name: " + why);
        }
        std::string_view rest = trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=')
            return fail(lineIndex, "expected '=' after the value name");
        rest = trim(rest.substr(1));

        if (!rest.empty() && rest.front() == '"') {
            std::string raw;
            size_t end = 0;
            if (!readQuoted(rest, end, raw, why))
                return fail(lineIndex, "string data: " + why);
            if (!trim(rest.substr(end)).empty())
                return fail(lineIndex, "text after the closing quote");
            // The text becomes UTF-16LE with a terminating NUL unit: "Hi" gives 48 00 69 00 00 00.
            auto wide = utf8ToUtf16(raw);
            if (!wide)
                return fail(lineIndex, "string data is not valid UTF-8");
            v.type = kSz;
            for (char16_t u : *wide) {
                v.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
                v.data.push_back(static_cast<std::uint8_t>(u >> 8));
            }
            v.data.push_back(0);
            v.data.push_back(0);
        } else if (rest.substr(0, 6) == "dword:") {
            std::string_view digits = trim(rest.substr(6));
            // At most 8 digits, so the value fits in 32 bits without overflow. It is stored
            // little-endian: "dword:0000012c" gives 2c 01 00 00.
            if (digits.empty() || digits.size() > 8)
                return fail(lineIndex, "dword needs 1 to 8 hex digits");
            std::uint32_t d = 0;
            for (char c : digits) {
                int h = hexDigit(c);
                if (h < 0)
                    return fail(lineIndex, "dword needs 1 to 8 hex digits");
                d = d * 16 + static_cast<std::uint32_t>(h);
            }
            v.type = kDword;
            for (int b = 0; b < 4; ++b)
                v.data.push_back(static_cast<std::uint8_t>(d >> (8 * b)));
        } else if (rest.substr(0, 3) == "hex") {
            std::string_view after = rest.substr(3);
            v.type = kBinary;
            if (!after.empty() && after.front() == '(') {
                size_t close = after.find(')');
                // close == 1 means empty parentheses, and close > 9 means more than 8 digits, so
                // "hex(7):" gives type 7.
                if (close == std::string_view::npos || close == 1 || close > 9)
                    return fail(lineIndex, "malformed hex(type)");
                std::uint32_t t = 0;
                for (char c : after.substr(1, close - 1)) {
                    int h = hexDigit(c);
                    if (h < 0)
                        return fail(lineIndex, "malformed hex(type)");
                    t = t * 16 + static_cast<std::uint32_t>(h);
                }
                v.type = t;
                after.remove_prefix(close + 1);
            }
            if (after.empty() || after.front() != ':')
                return fail(lineIndex, "expected ':' after hex");
            std::string list(after.substr(1));
            // A trailing backslash continues the byte list on the next line; the list grows in place.
            auto continued = [&list] {
                while (!list.empty() && (list.back() == ' ' || list.back() == '\t' || list.back() == '\r'))
                    list.pop_back();
                if (list.empty() || list.back() != '\\')
                    return false;
                list.pop_back();
                return true;
            };
            while (continued()) {
                // i advances past each continuation line, so those lines are not read again as
                // lines of their own.
                if (++i >= lines.size())
                    return fail(lineIndex, "byte list continues past the end of the file");
                list += trim(lines[i]);
            }
            if (!parseHexBytes(list, v.data, why))
                return fail(lineIndex, why);
        } else if (rest == "-") {
            return fail(lineIndex, "value deletions are not supported");
        } else {
            return fail(lineIndex, "unknown value data form");
        }

        // A repeated name replaces the earlier value, as an import would.
        auto& names = valueIndex[currentIndex];
        // A repeated name keeps the position of its first occurrence; only the type and data are
        // replaced.
        const auto [it, added] = names.emplace(folded(v.name), current->values.size());
        if (added)
            current->values.push_back(std::move(v));
        else
            current->values[it->second] = std::move(v);
    }
    return doc;
}

std::string serialize(const Document& doc) {
    // Depth first, siblings in case-folded order; no recursion, as keys may nest very deep.
    auto sortedChildren = [](const std::unordered_map<std::string, std::size_t>& level) {
        // Map keys are the folded names, which are unique within a level, so sorting the pairs
        // orders the siblings entirely by name.
        std::vector<std::pair<std::string_view, std::size_t>> order(level.begin(), level.end());
        std::sort(order.begin(), order.end());
        std::vector<std::size_t> out;
        out.reserve(order.size());
        for (const auto& [name, index] : order)
            out.push_back(index);
        return out;
    };
    struct Frame {
        std::vector<std::size_t> children;
        std::size_t next = 0;
        // Restored when the frame is popped, so path again ends at the parent's name.
        std::size_t pathLength = 0; // of path before this level's name was added
    };
    std::string out(kHeader);
    out += "\n\n";
    std::string path;
    std::vector<Frame> stack;
    stack.push_back(Frame{sortedChildren(doc.topKeys), 0, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.children.size()) {
            path.resize(top.pathLength);
            stack.pop_back();
            continue;
        }
        const Key* k = &doc.keys[top.children[top.next++]];
        const std::size_t before = path.size();
        path += '\\';
        path += k->name;
        // The child frame is pushed before the key's own section is considered, so descendants of
        // an unlisted, empty key are still written.
        stack.push_back(Frame{sortedChildren(k->children), 0, before});
        // Such a key is skipped: with A unlisted and its child B listed, only the section for A\B
        // appears, and parse recreates A as an implied parent.
        if (!k->listed && k->values.empty())
            continue;
        out += "[";
        out += kRoot;
        out += path;
        out += "]\n";
        for (const Value& v : k->values) {
            if (v.name.empty())
                out += '@';
            else
                appendQuoted(out, v.name);
            out += '=';
            if (isPlainString(v)) {
                std::string text;
                for (size_t j = 0; j + 2 < v.data.size(); j += 2)
                    text += static_cast<char>(v.data[j]);
                appendQuoted(out, text);
            } else if (v.type == kDword && v.data.size() == 4) {
                char buf[16];
                // Reassembles the little-endian bytes: 2c 01 00 00 prints as "dword:0000012c".
                std::snprintf(buf, sizeof buf, "dword:%08x",
                              static_cast<unsigned>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                                    (static_cast<unsigned>(v.data[3]) << 24)));
                out += buf;
            } else {
                if (v.type == kBinary) {
                    out += "hex:";
                } else {
                    char buf[24];
                    // The type is printed in lowercase hex, so type 11 gives "hex(b):" and a
                    // REG_SZ that is not plain gives "hex(1):".
                    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
                    out += buf;
                }
                appendHexList(out, v.data);
            }
            out += '\n';
        }
        // A blank line separates each key's section from the next.
        out += '\n';
    }
    return out;
}

} // namespace cv5::platform::regfile
