#include "manager/token/token_module.h"

#include "platform/library.h"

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
    return g_testModuleName.empty() ? cv5::platform::moduleFileName("cv5csp11") : g_testModuleName;
}

void CTokenModule::setModuleNameForTesting(const std::string& nameOrPath) {
    std::lock_guard lock(g_nameMutex);
    g_testModuleName = nameOrPath;
}

void CTokenModule::releaseModuleLocked() {
    if (module_)
        cv5::platform::freeLibrary(module_);
    module_ = nullptr;
    functionList_.store(nullptr);
}

bool CTokenModule::bind() {
    std::lock_guard lock(mutex_);
    if (!module_) {
        module_ = cv5::platform::loadLibrary(moduleName());
        if (!module_)
            return false;
    }
    if (!functionList_.load()) {
        auto getFunctionList =
            reinterpret_cast<CK_C_GetFunctionList>(cv5::platform::findSymbol(module_, "C_GetFunctionList"));
        if (!getFunctionList) {
            releaseModuleLocked();
            return false;
        }
        CK_FUNCTION_LIST* list = nullptr;
        if (getFunctionList(&list) != CKR_OK || !list) {
            releaseModuleLocked();
            return false;
        }
        functionList_.store(list);
    }
    if (!initialised_) {
        // No locking callbacks: the module must tolerate calls from the UI and watcher threads by itself.
        // An already initialised module belongs to someone else in this process: we must not share it.
        if (functionList_.load()->C_Initialize(nullptr) != CKR_OK) {
            releaseModuleLocked();
            return false;
        }
        initialised_ = true;
    }
    auto getAux = reinterpret_cast<CV5_E_GetAuxFunctionList>(
        cv5::platform::findSymbol(module_, "E_GetAuxFunctionList"));
    if (!getAux)
        return false;
    CV5_AUX_FUNCTION_LIST* aux = nullptr;
    if (getAux(&aux) != CKR_OK) {
        g_auxTable.store(nullptr);
        return false;
    }
    g_auxTable.store(aux);
    return true;
}

bool CTokenModule::unbind() {
    std::lock_guard lock(mutex_);
    if (CK_FUNCTION_LIST* list = functionList_.exchange(nullptr)) {
        if (initialised_)
            list->C_Finalize(nullptr);
        initialised_ = false;
        g_auxTable.store(nullptr);
    }
    // Slot records hold and give back their own references.
    if (module_)
        cv5::platform::freeLibrary(module_);
    module_ = nullptr;
    return true;
}
