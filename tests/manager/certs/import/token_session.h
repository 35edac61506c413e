// A virtual token in slot 1 with the manager's module binding and a logged-in user session, the way
// the certificate page holds it while the import runs.
#pragma once

#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "vtoken_fixture.h"

namespace cv5test {

class ImportTokenFixture : public VTokenFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    CK_FUNCTION_LIST* functions() const { return functions_; }
    CK_SESSION_HANDLE session() const { return session_; }

    // Handles of every token object visible in the session.
    std::vector<CK_OBJECT_HANDLE> objects();
    std::vector<std::uint8_t> attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type);
    // DER values of the certificates on the token (what the certificate page hands to the dialog).
    std::vector<std::vector<std::uint8_t>> certificateValues();
    // The next C_CreateObject calls after `after` successful ones fail with code.
    void failCreateAfter(unsigned after, unsigned long code);

private:
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
};

} // namespace cv5test
