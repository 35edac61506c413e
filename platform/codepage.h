#pragma once
// Conversions between the "ANSI code page", UTF-8 and UTF-16, strict in the way the Windows calls are
// when callers pass MB_ERR_INVALID_CHARS: anything that does not convert exactly fails (std::nullopt).
// On non-Windows systems the ANSI code page is Windows-1252, with every byte converting as Windows
// converts it. Empty input converts to empty output.

#include <optional>
#include <string>
#include <string_view>

namespace cv5::platform {

// Every byte converts: 0x81, 0x8D, 0x8F, 0x90 and 0x9D, which have no printable character, become the
// C1 controls U+0081, U+008D, U+008F, U+0090 and U+009D (and convert back to the same bytes).
std::optional<std::u16string> ansiToUtf16(std::string_view ansi);
// Strict: a character without a Windows-1252 byte (or a lone surrogate) fails; the C1 controls other
// than those five (U+0080, U+0082 ... U+009F) are such characters.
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
