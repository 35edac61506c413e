#pragma once
// Run-time loading of shared modules, after LoadLibrary/GetProcAddress/FreeLibrary.
// A bare file name is searched as the system loader does (LD_LIBRARY_PATH, the program's RUNPATH,
// the system folders); a name with a '/' is loaded from that path. Loads are reference-counted:
// loading the same module twice needs two releases before it is unmapped.

#include <string>
#include <string_view>
#include <vector>

namespace cv5::platform {

using ModuleHandle = void*;

// "cv5csp11" -> "libcv5csp11.so" (on Windows it would be "cv5csp11.dll").
std::string moduleFileName(std::string_view baseName);

// The folders the loader searches for a bare name from the running program, in its order
// (LD_LIBRARY_PATH, the program's RUNPATH with $ORIGIN expanded, the system folders). Linux only: the
// Windows build does not provide it.
std::vector<std::string> programSearchPath();

// nullptr on failure; lastLibraryError() then tells why (names the file).
ModuleHandle loadLibrary(const std::string& fileNameOrPath);
void* findSymbol(ModuleHandle module, const char* symbol);
bool freeLibrary(ModuleHandle module);
// Text of the last failure of the functions above in this thread; empty when none.
std::string lastLibraryError();

// Owns one reference to a loaded module.
class LibraryHandle {
public:
    LibraryHandle() = default;
    explicit LibraryHandle(ModuleHandle h) : handle_(h) {}
    ~LibraryHandle() { reset(); }
    LibraryHandle(LibraryHandle&& other) noexcept : handle_(other.release()) {}
    LibraryHandle& operator=(LibraryHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    static LibraryHandle load(const std::string& fileNameOrPath) {
        return LibraryHandle(loadLibrary(fileNameOrPath));
    }

    ModuleHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void* symbol(const char* name) const { return findSymbol(handle_, name); }
    // Gives up ownership without releasing.
    ModuleHandle release() {
        ModuleHandle h = handle_;
        handle_ = nullptr;
        return h;
    }
    // Releases the reference; true when there was none or the release worked.
    bool reset() {
        ModuleHandle h = release();
        return !h || freeLibrary(h);
    }

private:
    ModuleHandle handle_ = nullptr;
};

} // namespace cv5::platform
