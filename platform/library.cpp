#include "platform/library.h"

#include <cstdlib>
#include <dlfcn.h>
#include <memory>

namespace cv5::platform {
namespace {

thread_local std::string t_lastError;

void rememberError(const std::string& context) {
    const char* e = dlerror();
    t_lastError = e ? std::string(e) : context;
}

// dlopen searches the RUNPATH of the object that calls it. When a wrapper sits between us and the
// loader (a sanitizer's interceptor, for one), that is the wrapper's RUNPATH, not the program's: so a
// bare name that failed is tried once more in every folder of the program's own search path.
void* loadFromProgramSearchPath(const std::string& fileName) {
    void* h = nullptr;
    for (const auto& dir : programSearchPath()) {
        h = dlopen((dir + "/" + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h)
            break;
    }
    return h;
}

} // namespace

std::vector<std::string> programSearchPath() {
    std::vector<std::string> dirs;
    void* program = dlopen(nullptr, RTLD_NOW);
    if (!program)
        return dirs;
    Dl_serinfo size{};
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::unique_ptr<void, decltype(&std::free)> buffer(std::malloc(size.dls_size), &std::free);
        auto* info = static_cast<Dl_serinfo*>(buffer.get());
        if (info && dlinfo(program, RTLD_DI_SERINFOSIZE, info) == 0 &&
            dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i)
                dirs.emplace_back(info->dls_serpath[i].dls_name);
        }
    }
    dlclose(program);
    return dirs;
}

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
    if (h)
        return h;
    rememberError(fileNameOrPath + ": cannot be loaded");
    if (fileNameOrPath.find('/') == std::string::npos)
        h = loadFromProgramSearchPath(fileNameOrPath);
    if (h)
        t_lastError.clear();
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

} // namespace cv5::platform
