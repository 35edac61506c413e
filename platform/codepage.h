#pragma once
// Conversions between the "ANSI code page", UTF-8 and UTF-16, strict in the way the Windows calls are
// when callers pass MB_ERR_INVALID_CHARS: anything that does not convert exactly fails (std::nullopt).
// On non-Windows systems the ANSI code page is Windows-1252. Empty input converts to empty output.

#include <optional>
#include <string>
#include <string_view>

namespace cv5::platform {

// Bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no character in Windows-1252 and fail.
std::optional<std::u16string> ansiToUtf16(std::string_view ansi);
// Strict: a character without a Windows-1252 byte (or a lone surrogate) fails.
std::optional<std::string> utf16ToAnsi(std::u16string_view text);
// Lenient, as WideCharToMultiByte without flags: unmappable characters become '?'. Never fails.
std::string utf16ToAnsiLossy(std::u16string_view text);

// Overlong forms, encoded surrogates, truncated sequences and values above U+10FFFF fail.
std::optional<std::u16string> utf8ToUtf16(std::string_view utf8);
// A lone surrogate fails.
std::optional<std::string> utf16ToUtf8(std::u16string_view text);

std::optional<std::string> ansiToUtf8(std::string_view ansi);
std::optional<std::string> utf8ToAnsi(std::string_view utf8);

} // namespace cv5::platform
