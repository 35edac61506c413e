#include "platform/shell.h"

#include "platform/win32/text.h"

#include <cerrno>
#include <cstdlib>

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

// Windows hands a program one command line that the program splits again: each argument is quoted so
// that the C runtime's (CommandLineToArgvW's) rules give back exactly the vector we were given. No
// shell ever reads it. StartResult::error holds the Win32 error number.

namespace cv5::platform {
namespace {

std::wstring quoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: double them there, and escape the quote.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\'); // before the closing quote
    out += L'"';
    return out;
}

bool hasSeparator(const std::wstring& s) {
    return s.find_first_of(L"\\/:") != std::wstring::npos;
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare name is looked up in PATH only (never in the current folder), with ".exe" added when missing.
std::wstring findInPath(const std::wstring& name) {
    const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(n, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos)
            end = path.size();
        std::wstring dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty())
            continue;
        if (dir.back() != L'\\' && dir.back() != L'/')
            dir += L'\\';
        for (const std::wstring& candidate : {dir + name, dir + name + L".exe"})
            if (isFile(candidate))
                return candidate;
    }
    return {};
}

// http, https and mailto only: ShellExecute would run a file or program given in their place.
bool isWebAddress(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

} // namespace

StartResult startDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workingDir) {
    StartResult result;
    auto wprogram = win32::wide(program);
    auto wdir = win32::wide(workingDir);
    if (program.empty() || !wprogram || !wdir) {
        result.error = ERROR_INVALID_PARAMETER;
        return result;
    }
    std::wstring image = hasSeparator(*wprogram) ? *wprogram : findInPath(*wprogram);
    if (image.empty()) {
        result.error = ERROR_FILE_NOT_FOUND;
        return result;
    }
    std::wstring commandLine = quoteArgument(*wprogram);
    for (const auto& a : args) {
        auto w = win32::wide(a);
        if (!w) {
            result.error = ERROR_INVALID_PARAMETER;
            return result;
        }
        commandLine += L' ' + quoteArgument(*w);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(image.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        wdir->empty() ? nullptr : wdir->c_str(), &si, &pi)) {
        result.error = static_cast<int>(GetLastError());
        // A missing working folder reads as the missing file it is.
        if (result.error == ERROR_DIRECTORY)
            result.error = ERROR_PATH_NOT_FOUND;
        return result;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    result.pid = static_cast<pid_t>(pi.dwProcessId);
    return result;
}

StartResult openUrl(const std::string& url) {
    StartResult result;
    if (url.empty() || url.front() == '-') {
        result.error = EINVAL;
        return result;
    }
    if (const char* opener = std::getenv("CV5_URL_OPENER"); opener && *opener)
        return startDetached(opener, {url});
    auto wurl = win32::wide(url);
    if (!wurl || !isWebAddress(url)) {
        result.error = EINVAL;
        return result;
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = wurl->c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    // An opener that handed the address to a running browser leaves no process of its own.
    result.pid = info.hProcess ? static_cast<pid_t>(GetProcessId(info.hProcess)) : 0;
    if (info.hProcess)
        CloseHandle(info.hProcess);
    return result;
}

} // namespace cv5::platform
