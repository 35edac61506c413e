// The general rules of PKCS#11 v2.40 that every module must keep, run against
// any module by path: our libcv5csp11.so and, when installed, SoftHSM2 as the
// reference peer. A token with known PINs is prepared in a temporary folder.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "pkcs11/module_loader.h"
#include "pkcs11/pkcs11.h"
#include "vtoken_fixture.h"

namespace cv5test {

using Bytes = std::vector<uint8_t>;

inline CK_UTF8CHAR_PTR pinBytes(const std::string& pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
}

inline const char* kSoftHsmPath = "/usr/lib/softhsm/libsofthsm2.so";

class Conformance : public VTokenFixture, public ::testing::WithParamInterface<std::string> {
public:
    // The RSA-2048 test key, made once per process.
    static EVP_PKEY* testKey();

protected:
    void SetUp() override;
    void TearDown() override;

    bool ours() const { return GetParam() == "cv5"; }
    CK_FUNCTION_LIST* f() const { return f_; }
    CK_SLOT_ID slot() const { return slot_; }

    CK_SESSION_HANDLE open(bool rw = true);
    CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE who = CKU_USER);
    CK_RV create(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* h);
    // A public data object; token object or session object.
    CK_RV createData(CK_SESSION_HANDLE s, bool token, bool isPrivate, CK_OBJECT_HANDLE* h,
                     const std::string& label = "data");
    Bytes attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr);
    bool flag(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type);
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl);

    // The test key put on the token as a pair of token objects; the user must be
    // logged in. Usage flags are all on unless told.
    struct Pair {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
    };
    Pair importKey(CK_SESSION_HANDLE s, bool usable = true);

    static const std::string kSo;
    static const std::string kUser;

private:
    cv5::pkcs11::ModuleLoader loader_;
    CK_FUNCTION_LIST* f_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    bool initialized_ = false;
    std::string savedConf_;
    bool hadConf_ = false;
};

} // namespace cv5test
