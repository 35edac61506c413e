/*
 * Loads a PKCS#11 module without initialising it and keeps its standard and vendor function
 * tables, with free helpers for sessions, user login, attribute reads and searches. The destructor
 * calls C_Finalize whenever loading succeeded.
 */
#include "p11.h"

#include "pkcs11/objects.h"

namespace cv5test {

P11::P11(const std::string& path) {
    // Not initialised: the tests call C_Initialize themselves.
    if (!loader_.load(path, false)) {
        // On failure f and aux stay null, so ok() is false.
        error = loader_.error().text();
        return;
    }
    f = loader_.functions();
    aux = loader_.auxTable();
}

P11::~P11() {
    if (f)
        f->C_Finalize(nullptr); // ignored when the test finalised already
}

CK_SESSION_HANDLE openSession(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, bool rw) {
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &s);
    // A failed open returns 0, not the error code.
    return rv == CKR_OK ? s : 0;
}

CK_RV loginUser(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& pin) {
    return f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                      pin.size());
}

std::vector<uint8_t> readAttr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h,
                              CK_ATTRIBUTE_TYPE type, CK_RV* rvOut) {
    std::vector<uint8_t> out;
    const CK_RV rv = cv5::pkcs11::readAttribute(f, s, h, type, out);
    if (rvOut)
        *rvOut = rv;
    // A failure gives an empty vector; only rvOut tells it apart from an attribute whose value is
    // empty.
    return rv == CKR_OK ? out : std::vector<uint8_t>{};
}

std::vector<CK_OBJECT_HANDLE> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                      std::vector<CK_ATTRIBUTE> tmpl) {
    return cv5::pkcs11::findObjects(f, s, std::move(tmpl));
}

} // namespace cv5test
