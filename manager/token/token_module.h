// The process-wide holder of the token's PKCS#11 module: loads it by name, hands out its function list
// and resolves the vendor aux table.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "pkcs11/module_loader.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"

namespace cv5::manager {
// Set by bind(), cleared by unbind(); read by the PIN and token-name code. Null when binding did not reach
// it.
extern std::atomic<CV5_AUX_FUNCTION_LIST*> g_auxTable;

class CTokenModule {
public:
    static CTokenModule& instance();

    // Loads the module, takes its function list, initialises it and resolves the aux table.
    // False on any failure; a failure before the aux table leaves the module unloaded.
    bool bind();
    // Finalises and releases the module; a second call finds nothing to do. Always true.
    bool unbind();
    // Null when not bound; every caller tests it.
    CK_FUNCTION_LIST* functionList() const { return functionList_.load(); }
    // Why the last bind() failed: the step, the file and the module's result; empty after success.
    std::string lastError() const;

    // File name or path the module is loaded from: the registry's "PKCS11Module", else "libcv5csp11.so",
    // unless a test chose another.
    static std::string moduleName();
    // Lets tests bind a fake module; an empty name restores the default.
    static void setModuleNameForTesting(const std::string& nameOrPath);

    CTokenModule(const CTokenModule&) = delete;
    CTokenModule& operator=(const CTokenModule&) = delete;

private:
    CTokenModule() = default;
    void releaseModuleLocked();

    mutable std::mutex mutex_;
    cv5::pkcs11::ModuleLoader loader_;
    std::string lastError_;
    std::atomic<CK_FUNCTION_LIST*> functionList_{nullptr};
};

} // namespace cv5::manager
