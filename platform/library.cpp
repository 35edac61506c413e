#include "platform/library.h"

#include <dlfcn.h>

namespace cv5::platform {
namespace {

thread_local std::string t_lastError;

void rememberError(const std::string& context) {
    const char* e = dlerror();
    t_lastError = e ? std::string(e) : context;
}

} // namespace

std::string moduleFileName(std::string_view baseName) {
    return "lib" + std::string(baseName) + ".so";
}

ModuleHandle loadLibrary(const std::string& fileNameOrPath) {
    t_lastError.clear();
    if (fileNameOrPath.empty()) {
        t_lastError = "no module name given";
        return nullptr;
    }
    dlerror();
    void* h = dlopen(fileNameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h)
        rememberError(fileNameOrPath + ": cannot be loaded");
    return h;
}

void* findSymbol(ModuleHandle module, const char* symbol) {
    t_lastError.clear();
    if (!module || !symbol) {
        t_lastError = "no module or symbol name given";
        return nullptr;
    }
    dlerror();
    void* p = dlsym(module, symbol);
    if (!p)
        rememberError(std::string(symbol) + ": not found");
    return p;
}

bool freeLibrary(ModuleHandle module) {
    t_lastError.clear();
    if (!module) {
        t_lastError = "no module given";
        return false;
    }
    dlerror();
    if (dlclose(module) != 0) {
        rememberError("module cannot be released");
        return false;
    }
    return true;
}

std::string lastLibraryError() {
    return t_lastError;
}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = other.release();
    }
    return *this;
}

bool LibraryHandle::reset() {
    if (!handle_)
        return true;
    bool ok = freeLibrary(handle_);
    handle_ = nullptr;
    return ok;
}

} // namespace cv5::platform
