/*
 * Picks the module file to bind and loads it in ordered steps: open the library, take the function
 * list, optionally call C_Initialize, optionally take the aux table. Each step that fails records
 * the step, path, result code and the loader's own text in error_ through fail(). load() chains
 * the steps with short-circuit &&, so a step runs only after the earlier ones succeeded, and it
 * unloads everything on failure while keeping the error. unload() calls C_Finalize only when this
 * loader's initialize() succeeded.
 */
#include "pkcs11/module_loader.h"

#include "pkcs11/rv_text.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace cv5::pkcs11 {

std::optional<std::string> productRegistryText(std::string_view valueName) {
    platform::RegistryKey key;
    if (key.open(platform::kProductKey, platform::RegistryKey::Access::Read) != platform::kErrorSuccess)
        return std::nullopt;
    std::uint32_t type = platform::kRegNone;
    // The value's type is checked before its text is read, so only string types reach the
    // conversion.
    if (!key.queryValue(valueName, &type) || (type != platform::kRegSz && type != platform::kRegExpandSz))
        return std::nullopt;
    auto text = key.queryString(valueName);
    // An empty string counts as missing, so chosenModuleName falls back to the built-in name.
    if (!text || text->empty())
        return std::nullopt;
    return platform::utf16ToUtf8(*text);
}

std::string chosenModuleName() {
    if (auto named = productRegistryText("PKCS11Module"))
        return *named;
    // Used only when the registry gives no non-empty text.
    return platform::moduleFileName("cv5csp11");
}

std::string LoadError::text() const {
    const char* what = "";
    switch (step) {
    case LoadStep::None:
        // No failure gives an empty text instead of a "path: " prefix.
        return {};
    case LoadStep::OpenLibrary:
        what = "cannot be loaded";
        break;
    case LoadStep::GetFunctionList:
        what = "C_GetFunctionList failed";
        break;
    case LoadStep::Initialize:
        what = "C_Initialize failed";
        break;
    case LoadStep::GetAuxTable:
        what = "E_GetAuxFunctionList failed";
        break;
    }
    // For example, OpenLibrary on "m.so" with detail "no such file" gives "m.so: cannot be loaded
    // (no such file)", since rv stays CKR_OK and is left out.
    std::string out = path + ": " + what;
    if (rv != CKR_OK)
        out += ": " + rvText(rv);
    if (!detail.empty())
        out += " (" + detail + ")";
    return out;
}

bool ModuleLoader::fail(LoadStep step, CK_RV rv, std::string detail) {
    error_ = LoadError{step, path_, rv, std::move(detail)};
    // Always false, so each step can end with return fail(...).
    return false;
}

bool ModuleLoader::load(const std::string& nameOrPath, bool initialize, bool requireAux) {
    // Later steps run only when earlier ones succeeded.
    const bool ok = openLibrary(nameOrPath) && takeFunctionList() && (!initialize || this->initialize()) &&
                    (!requireAux || takeAuxTable());
    if (!ok) {
        // unload() clears error_, so the error is copied out and put back afterwards.
        const LoadError kept = error_;
        unload();
        error_ = kept;
    }
    return ok;
}

bool ModuleLoader::openLibrary(const std::string& nameOrPath) {
    // When a library is already open, nameOrPath is ignored and path_ keeps the earlier name.
    if (library_)
        return true;
    error_ = {};
    path_ = nameOrPath;
    library_ = platform::LibraryHandle::load(nameOrPath);
    if (!library_)
        return fail(LoadStep::OpenLibrary, CKR_OK, platform::lastLibraryError());
    return true;
}

bool ModuleLoader::takeFunctionList() {
    if (functions_)
        return true;
    if (!library_)
        return fail(LoadStep::OpenLibrary, CKR_OK, "not loaded");
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(library_.symbol("C_GetFunctionList"));
    if (!getFunctionList)
        return fail(LoadStep::GetFunctionList, CKR_OK, platform::lastLibraryError());
    // A module may return CKR_OK and still leave the list null, so both are checked.
    CK_FUNCTION_LIST* list = nullptr;
    const CK_RV rv = getFunctionList(&list);
    if (rv != CKR_OK)
        return fail(LoadStep::GetFunctionList, rv, {});
    if (!list)
        return fail(LoadStep::GetFunctionList, CKR_OK, "no function list");
    functions_ = list;
    return true;
}

bool ModuleLoader::initialize() {
    if (initialised_)
        return true;
    if (!functions_)
        return fail(LoadStep::GetFunctionList, CKR_OK, "no function list");
    // The null argument passes no locking callbacks.
    const CK_RV rv = functions_->C_Initialize(nullptr);
    if (rv != CKR_OK)
        return fail(LoadStep::Initialize, rv, {});
    initialised_ = true;
    return true;
}

bool ModuleLoader::takeAuxTable() {
    if (aux_)
        return true;
    if (!library_)
        return fail(LoadStep::OpenLibrary, CKR_OK, "not loaded");
    auto getAux = reinterpret_cast<CV5_E_GetAuxFunctionList>(library_.symbol("E_GetAuxFunctionList"));
    if (!getAux)
        return fail(LoadStep::GetAuxTable, CKR_OK, platform::lastLibraryError());
    CV5_AUX_FUNCTION_LIST* aux = nullptr;
    const CK_RV rv = getAux(&aux);
    if (rv != CKR_OK)
        return fail(LoadStep::GetAuxTable, rv, {});
    if (!aux)
        return fail(LoadStep::GetAuxTable, CKR_OK, "no aux table");
    aux_ = aux;
    return true;
}

void ModuleLoader::unload() {
    // C_Finalize goes through the function list, so it must come before the library is released.
    if (functions_ && initialised_)
        functions_->C_Finalize(nullptr);
    initialised_ = false;
    functions_ = nullptr;
    aux_ = nullptr;
    library_.reset();
    error_ = {};
}

} // namespace cv5::pkcs11
