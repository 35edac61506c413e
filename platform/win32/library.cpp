/*
 * Loads and releases dynamic modules and looks up their exported symbols, keeping a text for each
 * failure in a per-thread string that lastLibraryError returns. Every entry point clears that
 * string first, so it describes only the latest call on the calling thread and is empty after a
 * success.
 */
#include "platform/library.h"

#include "platform/win32/text.h"

#include <windows.h>

namespace cv5::platform {
namespace {

// Thread-local, so a failure on one thread never replaces another thread's message.
thread_local std::string t_lastError;

void rememberError(const std::string& what, DWORD code) {
    t_lastError = what + ": " + win32::errorText(code);
}

} // namespace

std::string moduleFileName(std::string_view baseName) {
    // For example "codec" becomes "codec.dll"; no folder is added.
    return std::string(baseName) + ".dll";
}

ModuleHandle loadLibrary(const std::string& fileNameOrPath) {
    t_lastError.clear();
    const auto name = win32::wide(fileNameOrPath);
    if (fileNameOrPath.empty() || !name) {
        t_lastError = "\"" + fileNameOrPath + "\": not a module name";
        return nullptr;
    }
    // A path loads the module's own dependencies from its folder, as a bare name does from the
    // program's; a bare name never reaches the current folder first.
    const bool isPath = fileNameOrPath.find_first_of("\\/") != std::string::npos;
    // "plugins/x.dll" holds a '/' and takes the path branch, while "x.dll" takes the
    // default-folders branch.
    HMODULE h = isPath ? LoadLibraryExW(name->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
                       : LoadLibraryExW(name->c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!h)
        rememberError(fileNameOrPath, GetLastError());
    return reinterpret_cast<ModuleHandle>(h);
}

void* findSymbol(ModuleHandle module, const char* symbol) {
    t_lastError.clear();
    if (!module || !symbol) {
        t_lastError = "no module or symbol name given";
        return nullptr;
    }
    FARPROC p = GetProcAddress(static_cast<HMODULE>(module), symbol);
    if (!p)
        rememberError(std::string(symbol) + ": not found", GetLastError());
    return reinterpret_cast<void*>(p);
}

bool freeLibrary(ModuleHandle module) {
    t_lastError.clear();
    if (!module) {
        t_lastError = "no module given";
        return false;
    }
    if (!FreeLibrary(static_cast<HMODULE>(module))) {
        rememberError("module cannot be released", GetLastError());
        return false;
    }
    return true;
}

// Returns a copy, so a later call on this thread does not change text already returned.
std::string lastLibraryError() {
    return t_lastError;
}

} // namespace cv5::platform
