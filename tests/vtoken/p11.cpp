#include "p11.h"

#include <cstring>
#include <filesystem>

namespace cv5test {

P11::P11(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_ && path.find('/') == std::string::npos) {
        // A sanitizer's dlopen interceptor hides our RUNPATH ($ORIGIN): look beside the program.
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        handle_ = dlopen((self.parent_path() / path).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle_) {
        error = dlerror();
        return;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    auto getAux = reinterpret_cast<CV5_E_GetAuxFunctionList>(dlsym(handle_, "E_GetAuxFunctionList"));
    if (!getList || !getAux || getList(&f) != CKR_OK || getAux(&aux) != CKR_OK) {
        error = "entry points missing or failing";
        f = nullptr;
        aux = nullptr;
    }
}

P11::~P11() {
    if (f)
        f->C_Finalize(nullptr); // ignored when the test finalised already
    if (handle_)
        dlclose(handle_);
}

CK_SESSION_HANDLE openSession(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, bool rw) {
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &s);
    return rv == CKR_OK ? s : 0;
}

CK_RV loginUser(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& pin) {
    return f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                      pin.size());
}

std::vector<uint8_t> readAttr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h,
                              CK_ATTRIBUTE_TYPE type, CK_RV* rvOut) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(s, h, &a, 1);
    std::vector<uint8_t> out;
    if (rv == CKR_OK) {
        out.resize(a.ulValueLen);
        a.pValue = out.data();
        rv = f->C_GetAttributeValue(s, h, &a, 1);
    }
    if (rvOut)
        *rvOut = rv;
    return rv == CKR_OK ? out : std::vector<uint8_t>{};
}

std::vector<CK_OBJECT_HANDLE> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                      std::vector<CK_ATTRIBUTE> tmpl) {
    std::vector<CK_OBJECT_HANDLE> out;
    if (f->C_FindObjectsInit(s, tmpl.data(), tmpl.size()) != CKR_OK)
        return out;
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 0;
    while (f->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1)
        out.push_back(h);
    f->C_FindObjectsFinal(s);
    return out;
}

} // namespace cv5test
