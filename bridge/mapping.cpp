/*
 * Converts between the two vendor attributes and the standard attributes they stand for: container
 * names encode CKA_ID bytes, and friendly names are UTF-16LE forms of CKA_LABEL. translate scans a
 * template twice. The first pass decodes and checks each vendor value; the second rebuilds the
 * template without the vendor entries and appends the decoded CKA_ID and CKA_LABEL. The two public
 * translators differ only in whether a CKA_ID beside a container name must agree with it. Each
 * decoder accepts a value only when encoding its result gives the same bytes back.
 */
#include "bridge/mapping.h"

#include <string_view>

#include "pkcs11/vendor.h"
#include "platform/codepage.h"

namespace cv5::bridge {

namespace {

constexpr char kHexMark = '#';

bool isPlain(std::uint8_t c) {
    return c >= 0x21 && c <= 0x7E;
}

int hexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // lower case is not what containerNameFromId writes, so it cannot read back
}

Bytes withoutTrailingNul(const Bytes& b) {
    if (!b.empty() && b.back() == 0)
        return Bytes(b.begin(), b.end() - 1);
    return b;
}

// A null pointer or a CK_UNAVAILABLE_INFORMATION length reads as empty, so such an entry compares
// equal to an empty mapped value.
Bytes valueOf(const CK_ATTRIBUTE& a) {
    if (!a.pValue || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    const auto* p = static_cast<const std::uint8_t*>(a.pValue);
    return Bytes(p, p + a.ulValueLen);
}

Translated translate(const CK_ATTRIBUTE* attrs, CK_ULONG count, bool nameDecidesId) {
    Translated out;
    if (count && !attrs) {
        out.rv = CKR_ARGUMENTS_BAD;
        return out;
    }
    std::optional<Bytes> mappedId;
    std::optional<Bytes> mappedLabel;
    // At most two values are stored, one ID and one label; reserving both keeps the pointers
    // handed to attributes from moving when the second is added.
    out.storage.reserve(2);
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        if (a.type == CKA_VENDOR_CONTAINER_NAME) {
            auto id = idFromContainerName(valueOf(a));
            if (!id) {
                out.rv = CKR_ATTRIBUTE_VALUE_INVALID;
                return out;
            }
            // Two container names that decode to the same ID are allowed; names that decode to
            // different IDs are rejected.
            if (mappedId && *mappedId != *id) {
                out.rv = CKR_TEMPLATE_INCONSISTENT;
                return out;
            }
            mappedId = std::move(id);
        } else if (a.type == CKA_VENDOR_FRIENDLY_NAME) {
            auto label = labelFromFriendlyName(valueOf(a));
            if (!label) {
                out.rv = CKR_ATTRIBUTE_VALUE_INVALID;
                return out;
            }
            if (mappedLabel && *mappedLabel != *label) {
                out.rv = CKR_TEMPLATE_INCONSISTENT;
                return out;
            }
            mappedLabel = std::move(label);
        }
    }
    // With no vendor attribute present, the template is copied as it is and changed stays false.
    if (!mappedId && !mappedLabel) {
        out.attributes.assign(attrs, attrs + count);
        return out;
    }
    out.changed = true;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        if (isVendorAttribute(a.type))
            continue;
        // A search for one CKA_ID under another container name finds nothing; a write takes the name.
        if (a.type == CKA_ID && mappedId) {
            // Example: container name "#0A" with CKA_ID 0B gives CKA_ID 0A for a write, but
            // CKR_TEMPLATE_INCONSISTENT for a search.
            if (!nameDecidesId && valueOf(a) != *mappedId) {
                out.rv = CKR_TEMPLATE_INCONSISTENT;
                return out;
            }
            continue;
        }
        // A label beside a friendly name must match it in both modes; the friendly name never
        // overrides it.
        if (a.type == CKA_LABEL && mappedLabel) {
            if (valueOf(a) != *mappedLabel) {
                out.rv = CKR_TEMPLATE_INCONSISTENT;
                return out;
            }
            continue;
        }
        out.attributes.push_back(a);
    }
    auto add = [&out](CK_ATTRIBUTE_TYPE type, Bytes&& value) {
        out.storage.push_back(std::move(value));
        Bytes& v = out.storage.back();
        // An empty value is passed as a null pointer with length zero.
        out.attributes.push_back({type, v.empty() ? nullptr : v.data(), static_cast<CK_ULONG>(v.size())});
    };
    if (mappedId)
        add(CKA_ID, std::move(*mappedId));
    if (mappedLabel)
        add(CKA_LABEL, std::move(*mappedLabel));
    return out;
}

} // namespace

bool isVendorAttribute(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_VENDOR_CONTAINER_NAME || type == CKA_VENDOR_FRIENDLY_NAME;
}

std::string containerNameFromId(const Bytes& id) {
    // Printable bytes not led by '#', or no bytes at all, are kept as they are; any other byte, or
    // a leading '#', switches the whole ID to hex. Example: {0x01, 0xFF} gives "#01FF".
    bool plain = id.empty() || id.front() != kHexMark;
    for (std::uint8_t c : id)
        plain = plain && isPlain(c);
    if (plain)
        return std::string(id.begin(), id.end());
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string name(1, kHexMark);
    for (std::uint8_t c : id) {
        name += kDigits[c >> 4];
        name += kDigits[c & 0xF];
    }
    return name;
}

std::optional<Bytes> idFromContainerName(const Bytes& nameBytes) {
    const Bytes name = withoutTrailingNul(nameBytes);
    Bytes id;
    if (!name.empty() && name.front() == kHexMark) {
        // A '#' followed by pairs of digits always has odd length, so an even length cannot be a
        // hex name.
        if (name.size() % 2 == 0)
            return std::nullopt;
        for (std::size_t i = 1; i < name.size(); i += 2) {
            const int hi = hexValue(name[i]);
            const int lo = hexValue(name[i + 1]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            id.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        }
    } else {
        id = name;
    }
    // Only a name that reads back unchanged is stored: anything else would be a write of nothing.
    if (containerNameFromId(id) != std::string(name.begin(), name.end()))
        return std::nullopt;
    return id;
}

Bytes friendlyNameFromLabel(const Bytes& label) {
    const std::string_view text(reinterpret_cast<const char*>(label.data()), label.size());
    if (text.empty())
        return {};
    // UTF-8 is tried first; only text that fails it goes through the ANSI conversion.
    auto wide = platform::utf8ToUtf16(text);
    if (!wide)
        wide = platform::ansiToUtf16(text);
    if (!wide || wide->empty())
        return {};
    Bytes out;
    // Reserves room for each unit as two bytes plus the two-byte terminator; "A" gives 41 00 00
    // 00.
    out.reserve((wide->size() + 1) * 2);
    for (char16_t c : *wide) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::optional<Bytes> labelFromFriendlyName(const Bytes& friendlyName) {
    if (friendlyName.size() % 2 != 0)
        return std::nullopt;
    std::u16string wide;
    for (std::size_t i = 0; i < friendlyName.size(); i += 2)
        wide.push_back(static_cast<char16_t>(friendlyName[i] | friendlyName[i + 1] << 8));
    // One terminator is dropped; any other NUL in the text makes the value invalid.
    if (!wide.empty() && wide.back() == 0)
        wide.pop_back();
    if (wide.find(u'\0') != std::u16string::npos)
        return std::nullopt;
    auto utf8 = platform::utf16ToUtf8(wide);
    if (!utf8)
        return std::nullopt;
    return Bytes(utf8->begin(), utf8->end());
}

void pinTriesFromFlags(CK_FLAGS flags, CK_BYTE* record) {
    auto tries = [flags](CK_FLAGS locked, CK_FLAGS finalTry) -> CK_BYTE {
        // Locked is checked first, so a locked PIN reads 0 even when the final-try flag is also
        // set.
        if (flags & locked)
            return 0;
        if (flags & finalTry)
            return 1;
        return 2;
    };
    record[CV5_TRIES_SO_BYTE] = tries(CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY);
    record[CV5_TRIES_USER_BYTE] = tries(CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY);
}

Translated translateForWrite(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    return translate(attrs, count, true);
}

Translated translateForSearch(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    return translate(attrs, count, false);
}

} // namespace cv5::bridge
