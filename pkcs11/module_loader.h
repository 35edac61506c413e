// Loads a PKCS#11 module by name or path, step by step, and says which step failed, on which file and
// with which result. Every program and test binds its own module through it; it keeps no global state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"
#include "platform/library.h"

namespace cv5::pkcs11 {

// A REG_SZ value of the product key (HKLM "SOFTWARE\\Quillant\\Corvalin CV5") as UTF-8; none when the
// key or the value is missing, empty or not text.
std::optional<std::string> productRegistryText(std::string_view valueName);

// The token module both programs bind: the registry value "PKCS11Module" (a file name searched as the
// system loader does, or an absolute path), else the virtual token's "libcv5csp11.so".
std::string chosenModuleName();

enum class LoadStep {
    None,
    OpenLibrary,     // the file cannot be found or loaded
    GetFunctionList, // C_GetFunctionList is missing, fails or gives no list
    Initialize,      // C_Initialize fails
    GetAuxTable,     // E_GetAuxFunctionList is missing, fails or gives no table
};

struct LoadError {
    LoadStep step = LoadStep::None;
    std::string path; // as given to the loader
    CK_RV rv = CKR_OK;
    std::string detail; // the loader's own words (dlopen/dlsym), when it has some

    explicit operator bool() const { return step != LoadStep::None; }
    // "libcv5csp11.so: C_Initialize failed: CKR_CRYPTOKI_ALREADY_INITIALIZED"
    std::string text() const;
};

class ModuleLoader {
public:
    ModuleLoader() = default;
    // Finalises the module when this loader initialised it, then releases the library.
    ~ModuleLoader() { unload(); }
    ModuleLoader(const ModuleLoader&) = delete;
    ModuleLoader& operator=(const ModuleLoader&) = delete;

    // All steps in order; false at the first that fails (error() tells which), leaving nothing loaded.
    bool load(const std::string& nameOrPath, bool initialize = true, bool requireAux = true);

    // The single steps, for callers that keep a partly bound module between attempts. Each is a no-op
    // when already done and records its failure in error().
    bool openLibrary(const std::string& nameOrPath);
    bool takeFunctionList();
    // No locking callbacks: the module must tolerate calls from several threads by itself.
    bool initialize();
    bool takeAuxTable();

    // Finalises (when initialised here) and releases everything.
    void unload();
    // Forgets the initialisation without calling C_Finalize (the caller finalised already).
    void forgetInitialisation() { initialised_ = false; }

    bool isOpen() const { return static_cast<bool>(library_); }
    bool isInitialised() const { return initialised_; }
    CK_FUNCTION_LIST* functions() const { return functions_; }
    CV5_AUX_FUNCTION_LIST* auxTable() const { return aux_; }
    const LoadError& error() const { return error_; }

private:
    bool fail(LoadStep step, CK_RV rv, std::string detail);

    platform::LibraryHandle library_;
    std::string path_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    CV5_AUX_FUNCTION_LIST* aux_ = nullptr;
    bool initialised_ = false;
    LoadError error_;
};

} // namespace cv5::pkcs11
