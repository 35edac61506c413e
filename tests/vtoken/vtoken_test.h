// Fixture for tests that drive the module in this process.
#pragma once

#include <memory>
#include <string>

#include "p11.h"
#include "vtoken_fixture.h"

namespace cv5test {

inline const std::string kSoPin = "87654321";
inline const std::string kUserPin = "12345678";

class ModuleTest : public VTokenFixture {
protected:
    void TearDown() override {
        p11.reset();
        VTokenFixture::TearDown();
    }
    // Loads and initialises the module; call after the state is prepared.
    void load() {
        p11 = std::make_unique<P11>(modulePath());
        ASSERT_TRUE(p11->ok()) << p11->error;
        ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
    }
    CK_FUNCTION_LIST* f() { return p11->f; }
    CV5_AUX_FUNCTION_LIST* aux() { return p11->aux; }

    CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE who, const std::string& pin) {
        return f()->C_Login(s, who, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                            pin.size());
    }
    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot = 1) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(f()->C_GetTokenInfo(slot, &info), CKR_OK);
        return info;
    }
    // PIN tries record of aux entry 2: {SO tries, user tries}.
    std::pair<int, int> tries(uint32_t slot = 1) {
        CK_BYTE record[8] = {};
        EXPECT_EQ(aux()->getPinTries(slot, record), CKR_OK);
        return {record[CV5_TRIES_SO_BYTE], record[CV5_TRIES_USER_BYTE]};
    }

    std::unique_ptr<P11> p11;
};

} // namespace cv5test
