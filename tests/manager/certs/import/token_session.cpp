/*
 * Provides the import tests with a logged-in user session on a virtual token, plus helpers that
 * read back what an import wrote. SetUp creates the token, points the manager's module singleton
 * at the test module, binds it, opens a read-write session in slot 1, logs the user in and
 * publishes the session in g_loginSession. TearDown undoes these steps in reverse order. The
 * object, attribute and certificate helpers all go through the same session, and failCreateAfter
 * arms a fault on the virtual token through the fixture's command runner.
 */
#include "token_session.h"

#include <cstring>
#include <sstream>

#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/objects.h"

using namespace cv5::manager;

namespace cv5test {

void ImportTokenFixture::SetUp() {
    VTokenFixture::SetUp();
    createToken("IMPORT0001", 1);
    CTokenModule::setModuleNameForTesting(modulePath());
    ASSERT_TRUE(CTokenModule::instance().bind());
    functions_ = CTokenModule::instance().functionList();
    ASSERT_NE(functions_, nullptr);
    ASSERT_EQ(functions_->C_OpenSession(1, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session_),
              CKR_OK);
    std::string pin = "12345678";
    ASSERT_EQ(functions_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
              CKR_OK);
    // Publishing the handle in the global makes code that reads g_loginSession use this very
    // session instead of opening its own.
    g_loginSession = session_;
}

void ImportTokenFixture::TearDown() {
    // A test may have unbound the module already; its function list is gone with it.
    if (functions_ && session_ && CTokenModule::instance().functionList() == functions_) {
        functions_->C_Logout(session_);
        functions_->C_CloseSession(session_);
    }
    // The global is cleared before unbinding so no stale handle outlives the module.
    g_loginSession = 0;
    CTokenModule::instance().unbind();
    // Resetting the name keeps a later fixture from binding the test module by accident.
    CTokenModule::setModuleNameForTesting("");
    VTokenFixture::TearDown();
}

std::vector<CK_OBJECT_HANDLE> ImportTokenFixture::objects() {
    CK_BBOOL yes = CK_TRUE;
    // The template holds only CKA_TOKEN set to true, so session objects are left out.
    return cv5::pkcs11::findObjects(functions_, session_, {{CKA_TOKEN, &yes, sizeof yes}});
}

std::vector<std::uint8_t> ImportTokenFixture::attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    std::vector<std::uint8_t> v;
    // Any read failure returns an empty vector, which callers cannot tell apart from an empty
    // value.
    if (cv5::pkcs11::readAttribute(functions_, session_, h, type, v) != CKR_OK)
        return {};
    return v;
}

std::vector<std::vector<std::uint8_t>> ImportTokenFixture::certificateValues() {
    std::vector<std::vector<std::uint8_t>> out;
    for (CK_OBJECT_HANDLE h : objects()) {
        auto cls = attribute(h, CKA_CLASS);
        // ~0UL matches no object class, so an attribute of the wrong size leaves c at the sentinel
        // and the object is skipped.
        CK_OBJECT_CLASS c = ~0UL;
        if (cls.size() == sizeof c)
            std::memcpy(&c, cls.data(), sizeof c);
        if (c == CKO_CERTIFICATE)
            out.push_back(attribute(h, CKA_VALUE));
    }
    return out;
}

void ImportTokenFixture::failCreateAfter(unsigned after, unsigned long code) {
    std::ostringstream hex;
    // The fault command takes the return code in hex, for example 48 becomes "0x30".
    hex << "0x" << std::hex << code;
    // "--after" lets that many C_CreateObject calls through before the fault applies, and
    // "--count" is fixed at 1.
    auto r = run({"fault", "--function", "C_CreateObject", "--code", hex.str(), "--count", "1", "--after",
                  std::to_string(after)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

} // namespace cv5test
