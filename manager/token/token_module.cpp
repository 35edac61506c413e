/*
 * Owns the process's binding to the PKCS#11 module. bind loads and initialises it and publishes
 * the function list and aux table, and unbind withdraws both and unloads. mutex_ serialises bind,
 * unbind and lastError, while the atomics let other threads read the function list and aux table
 * without taking it.
 */
#include "manager/token/token_module.h"

#include "platform/library.h"

namespace cv5::manager {
std::atomic<CV5_AUX_FUNCTION_LIST*> g_auxTable{nullptr};

namespace {

std::mutex g_nameMutex;
std::string g_testModuleName;

} // namespace

CTokenModule& CTokenModule::instance() {
    static CTokenModule module;
    return module;
}

std::string CTokenModule::moduleName() {
    std::lock_guard lock(g_nameMutex);
    return g_testModuleName.empty() ? cv5::pkcs11::chosenModuleName() : g_testModuleName;
}

void CTokenModule::setModuleNameForTesting(const std::string& nameOrPath) {
    std::lock_guard lock(g_nameMutex);
    g_testModuleName = nameOrPath;
}

void CTokenModule::releaseModuleLocked() {
    // The loader's error text is saved before unloading. Callers already hold mutex_.
    lastError_ = loader_.error().text();
    loader_.unload();
    functionList_.store(nullptr);
}

std::string CTokenModule::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

bool CTokenModule::bind() {
    std::lock_guard lock(mutex_);
    lastError_.clear();
    if (!loader_.openLibrary(moduleName())) {
        lastError_ = loader_.error().text();
        return false;
    }
    // The function list is taken only while none is published, so a repeated bind reuses it.
    if (!functionList_.load()) {
        if (!loader_.takeFunctionList()) {
            releaseModuleLocked();
            return false;
        }
        functionList_.store(loader_.functions());
    }
    // An already initialised module belongs to someone else in this process: we must not share it.
    if (!loader_.initialize()) {
        releaseModuleLocked();
        return false;
    }
    // On this failure the module stays loaded and initialised with its function list published,
    // and only g_auxTable is null.
    if (!loader_.takeAuxTable()) {
        lastError_ = loader_.error().text();
        g_auxTable.store(nullptr);
        return false;
    }
    g_auxTable.store(loader_.auxTable());
    return true;
}

bool CTokenModule::unbind() {
    std::lock_guard lock(mutex_);
    // g_auxTable is cleared only when a function list had been published.
    if (functionList_.exchange(nullptr))
        g_auxTable.store(nullptr);
    // Finalises when bind() initialised it; slot records hold and give back their own references.
    loader_.unload();
    return true;
}

} // namespace cv5::manager
