#pragma once
// Text at the edge of the Win32 calls: the headers speak UTF-8 (std::string) and UTF-16
// (std::u16string), the W functions take wchar_t, which is UTF-16 on Windows.

#include <optional>
#include <string>
#include <string_view>

namespace cv5::platform::win32 {

// Strict: invalid UTF-8 gives nullopt.
std::optional<std::wstring> wide(std::string_view utf8);
// Lone surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// The system's text for a Win32 error number, without the trailing line break.
std::string errorText(unsigned long code);

} // namespace cv5::platform::win32
