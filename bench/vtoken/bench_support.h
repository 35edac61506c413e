// A private state directory holding one token in slot 1, and the module
// loaded from the folder of the running program.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pkcs11/module_loader.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"

namespace cv5::vtoken {
struct Transaction;
struct Token;
} // namespace cv5::vtoken

namespace cv5bench {

inline const std::string kUserPin = "12345678";

// Creates $TMPDIR/cv5bench-XXXXXX, points CV5_VTOKEN_DIR at it and stores a
// token (user PIN kUserPin) in slot 1, whose objects fill adds.
using TokenFiller = std::function<void(cv5::vtoken::Transaction&, cv5::vtoken::Token&)>;
std::filesystem::path makeTokenDir(const std::string& serial, const std::string& label,
                                   const TokenFiller& fill);
// The same with a token "BENCH-1" holding objectCount public certificate objects.
std::filesystem::path makeTokenDir(int objectCount);
void removeTokenDir(const std::filesystem::path& dir);

// Handles of every object the session can see.
std::vector<CK_OBJECT_HANDLE> allObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session);

struct Module {
    Module();
    cv5::pkcs11::ModuleLoader loader;
    CK_FUNCTION_LIST* f = nullptr;
    CV5_AUX_FUNCTION_LIST* aux = nullptr;
};

} // namespace cv5bench
