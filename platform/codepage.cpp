/*
 * Converts text between Windows-1252, UTF-8 and UTF-16 by hand, without any system call.
 * Windows-1252 differs from Latin-1 only in 0x80..0x9F, so one 32-entry table serves both
 * directions: bytes index it directly, and characters are found in it by a linear search. The
 * UTF-8 and UTF-16 routines check every sequence and fail on the first one that is not exact. The
 * ANSI and UTF-8 pair goes through UTF-16 in both directions.
 */
#include "platform/codepage.h"

#include <cstdint>

namespace cv5::platform {
namespace {

// Windows-1252 0x80..0x9F. The five bytes without a printable character (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) stand for the C1 controls of the same number, as Windows converts them.
constexpr char16_t kHigh1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Units below 0x80 and units 0xA0..0xFF are the same byte. Any other unit must appear in the
// table, and its index plus 0x80 is the byte, so U+20AC at index 0 gives 0x80. Surrogates never
// appear there, so they give nullopt.
std::optional<char> unitTo1252(char16_t u) {
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
        return static_cast<char>(u);
    for (int i = 0; i < 32; ++i)
        if (kHigh1252[i] == u)
            return static_cast<char>(0x80 + i);
    return std::nullopt;
}

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

} // namespace

// Every byte maps to exactly one unit, so the result always has a value with as many units as
// there are input bytes.
std::optional<std::u16string> ansiToUtf16(std::string_view ansi) {
    std::u16string out;
    out.reserve(ansi.size());
    for (unsigned char b : ansi)
        out += (b >= 0x80 && b <= 0x9F) ? kHigh1252[b - 0x80] : static_cast<char16_t>(b);
    return out;
}

// Stops at the first unit that unitTo1252 rejects, so a partial result is never returned.
std::optional<std::string> utf16ToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t u : text) {
        auto b = unitTo1252(u);
        if (!b)
            return std::nullopt;
        out += *b;
    }
    return out;
}

std::string utf16ToAnsiLossy(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t u = text[i];
        // A surrogate pair is one character and so one '?'.
        if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(text[i + 1]))
            ++i;
        // A high surrogate is never in the table, so both a pair and a lone surrogate become one
        // '?'.
        auto b = unitTo1252(u);
        out += b ? *b : '?';
    }
    return out;
}

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    const size_t n = utf8.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        if (b0 < 0x80) {
            out += static_cast<char16_t>(b0);
            ++i;
            continue;
        }
        // len is the sequence's byte count, cp starts with the lead byte's payload bits, and min
        // is the smallest value that needs len bytes. Shorter encodings are refused below.
        int len;
        char32_t cp;
        char32_t min;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return std::nullopt; // continuation byte, C0/C1 overlong lead, or F5..FF
        }
        // Checked before the continuation loop, so it never reads past the end.
        if (n - i < static_cast<size_t>(len))
            return std::nullopt;
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            if ((b & 0xC0) != 0x80)
                return std::nullopt;
            // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        // E0 80 80 decodes to 0, below 0x800, and fails as overlong. ED A0 80 decodes to 0xD800
        // and fails as a surrogate. F4 90 80 80 decodes to 0x110000, above the limit.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        // Example: U+1F600 becomes 0xF600 after the subtraction, which gives units 0xD83D and
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // One unit gives at most three bytes and a pair of units gives four, so this reserve is
    // enough.
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (isHighSurrogate(text[i])) {
            if (i + 1 >= text.size() || !isLowSurrogate(text[i + 1]))
                return std::nullopt;
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (isLowSurrogate(text[i])) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::optional<std::string> ansiToUtf8(std::string_view ansi) {
    auto wide = ansiToUtf16(ansi);
    if (!wide)
        return std::nullopt;
    return utf16ToUtf8(*wide);
}

// Fails when the UTF-8 is malformed or when any character lacks a Windows-1252 byte.
std::optional<std::string> utf8ToAnsi(std::string_view utf8) {
    auto wide = utf8ToUtf16(utf8);
    if (!wide)
        return std::nullopt;
    return utf16ToAnsi(*wide);
}

} // namespace cv5::platform
