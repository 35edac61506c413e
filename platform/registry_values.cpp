// The members of RegistryKey that only build on its other members: the same on every backend.
#include "platform/registry.h"

namespace cv5::platform {

// Keeps text in error_ and returns code unchanged, so a failing method can record the message and
// return the code in one statement.
long RegistryKey::fail(long code, std::string text) {
    error_ = std::move(text);
    return code;
}

std::optional<std::vector<std::uint8_t>> RegistryKey::queryValue(std::string_view name, std::uint32_t* type) {
    std::uint32_t size = 0;
    std::uint32_t t = 0;
    // The value may grow between the two calls; ask again until it fits.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A null buffer asks only for the size. kErrorMoreData from the read means the value grew
        // after that query, so the size is asked for again, at most 8 times before giving up with
        // nullopt.
        if (queryValue(name, &t, nullptr, &size) != kErrorSuccess)
            return std::nullopt;
        std::vector<std::uint8_t> data(size);
        std::uint32_t got = size;
        long rc = queryValue(name, &t, data.data(), &got);
        if (rc == kErrorMoreData)
            continue;
        if (rc != kErrorSuccess)
            return std::nullopt;
        // got may be smaller than size when the value shrank in between, so the vector is cut to
        // what was read.
        data.resize(got);
        if (type)
            *type = t;
        return data;
    }
    return std::nullopt;
}

std::optional<std::u16string> RegistryKey::queryString(std::string_view name) {
    std::uint32_t type = 0;
    auto data = queryValue(name, &type);
    if (!data || (type != kRegSz && type != kRegExpandSz))
        return std::nullopt;
    std::u16string text;
    // Bytes are read as little-endian UTF-16 pairs. An odd trailing byte is dropped and the text
    // stops at the first NUL, so data without a terminator still yields all its units: bytes 41 00
    // 42 00 00 00 give u"AB".
    for (size_t i = 0; i + 1 < data->size(); i += 2) {
        char16_t u = static_cast<char16_t>((*data)[i] | ((*data)[i + 1] << 8));
        if (u == 0)
            break;
        text += u;
    }
    return text;
}

long RegistryKey::setString(std::string_view name, std::u16string_view text) {
    std::vector<std::uint8_t> data;
    // Each unit becomes two bytes, low byte first, and a two-byte NUL follows: u"A" gives 41 00 00
    // 00, four bytes.
    data.reserve(text.size() * 2 + 2);
    for (char16_t u : text) {
        data.push_back(static_cast<std::uint8_t>(u & 0xFF));
        data.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return setValue(name, kRegSz, data.data(), data.size());
}

long RegistryKey::setDword(std::string_view name, std::uint32_t value) {
    std::uint8_t data[4];
    // The value is stored low byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return setValue(name, kRegDword, data, sizeof data);
}

} // namespace cv5::platform
