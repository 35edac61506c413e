#include "platform/codepage.h"

#include <windows.h>

namespace cv5::platform {
namespace {

// The ANSI code page of the programs, fixed rather than the machine's CP_ACP so that a file written on
// one machine reads the same on another.
constexpr UINT kAnsi = 1252;

const wchar_t* wptr(std::u16string_view s) {
    return reinterpret_cast<const wchar_t*>(s.data());
}

std::optional<std::u16string> toWide(UINT codePage, std::string_view bytes) {
    if (bytes.empty())
        return std::u16string();
    const int size = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::u16string out(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size,
                        reinterpret_cast<wchar_t*>(out.data()), n);
    return out;
}

// Without best-fit mapping: a character with no byte of its own fails (strict) or becomes '?'.
std::optional<std::string> toAnsi(std::u16string_view text, bool strict) {
    if (text.empty())
        return std::string();
    const int size = static_cast<int>(text.size());
    BOOL usedDefault = FALSE;
    const int n =
        WideCharToMultiByte(kAnsi, WC_NO_BEST_FIT_CHARS, wptr(text), size, nullptr, 0, "?", &usedDefault);
    if (n <= 0 || (strict && usedDefault))
        return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(kAnsi, WC_NO_BEST_FIT_CHARS, wptr(text), size, out.data(), n, "?", nullptr);
    return out;
}

} // namespace

// The table of 1252 gives the five bytes without a printable character (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// the C1 control of the same number, both ways; they pass through as they are.
std::optional<std::u16string> ansiToUtf16(std::string_view ansi) {
    return toWide(kAnsi, ansi);
}

std::optional<std::string> utf16ToAnsi(std::u16string_view text) {
    return toAnsi(text, true);
}

// One '?' for each character: the system call would give one for each half of a surrogate pair.
std::string utf16ToAnsiLossy(std::u16string_view text) {
    std::u16string copy;
    copy.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        const bool pair = u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                          text[i + 1] <= 0xDFFF;
        copy += pair ? u'?' : u;
        i += pair ? 1 : 0;
    }
    return toAnsi(copy, false).value_or(std::string());
}

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
    return toWide(CP_UTF8, utf8);
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text) {
    if (text.empty())
        return std::string();
    const int size = static_cast<int>(text.size());
    const int n =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wptr(text), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wptr(text), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::optional<std::string> ansiToUtf8(std::string_view ansi) {
    auto wide = ansiToUtf16(ansi);
    return wide ? utf16ToUtf8(*wide) : std::nullopt;
}

std::optional<std::string> utf8ToAnsi(std::string_view utf8) {
    auto wide = utf8ToUtf16(utf8);
    return wide ? utf16ToAnsi(*wide) : std::nullopt;
}

} // namespace cv5::platform
