// The module loaded by path for a test, with its function and aux tables.
#pragma once

#include <string>
#include <vector>

#include "pkcs11/module_loader.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"

namespace cv5test {

class P11 {
public:
    explicit P11(const std::string& path);
    ~P11();
    P11(const P11&) = delete;
    P11& operator=(const P11&) = delete;

    bool ok() const { return f != nullptr && aux != nullptr; }
    CK_FUNCTION_LIST* f = nullptr;
    CV5_AUX_FUNCTION_LIST* aux = nullptr;
    std::string error;

private:
    cv5::pkcs11::ModuleLoader loader_;
};

// A read/write session logged in as user (or not, with an empty PIN).
CK_SESSION_HANDLE openSession(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, bool rw = true);
CK_RV loginUser(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& pin);

// Reads one attribute with the two-call pattern; rv receives the failing result.
std::vector<uint8_t> readAttr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h,
                              CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr);
std::vector<CK_OBJECT_HANDLE> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                      std::vector<CK_ATTRIBUTE> tmpl);

} // namespace cv5test
