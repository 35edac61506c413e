// A certificate enrolled with cv5 (key pair made on the token, request signed there, certificate issued by
// an outside CA and imported) is registered by the Certificate Register in "MY", bound to its key's
// container, like a PKCS#12 import.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cli_fixture.h"
#include "daemon/monitor/token_watcher.h"
#include "platform/certstore.h"

using namespace clitest;

namespace {

constexpr const char* kUserPin = "12345678";

class CliEnrolment : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            savedData_ = old;
        // The watcher writes the stores where cv5's diag and the daemon would look.
        setenv("XDG_DATA_HOME", env_["XDG_DATA_HOME"].c_str(), 1);
        createToken("CLIENROL0000001", 1, "87654321", kUserPin, "Enrol");
    }
    void TearDown() override {
        watcher_.unload();
        if (savedData_)
            setenv("XDG_DATA_HOME", savedData_->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        CliFixture::TearDown();
    }

    std::optional<cv5::platform::StoredCert> entry(std::string_view store, const std::string& der) {
        cv5::platform::CertStore s;
        EXPECT_TRUE(s.open(store));
        return s.findByDer(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
    }

    cv5::daemon::CTokenWatcher watcher_;
    std::optional<std::string> savedData_;
};

TEST_F(CliEnrolment, IssuedCertificateIsRegisteredInMyWithItsContainer) {
    auto r = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
                      path("ca.pem"), "-subj", "/CN=Enrolment CA", "-days", "30"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    CliRun req = cv5json({"request", "--subject", "/CN=Frank Example", "--out", path("frank.csr")},
                         {{"CV5_USER_PIN", kUserPin}});
    ASSERT_EQ(req.exitCode, 0) << req.output;
    r = openssl({"x509", "-req", "-in", path("frank.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-copy_extensions", "copy", "-days", "10", "-outform", "DER", "-out",
                 path("frank.cer")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(cv5({"import", path("frank.cer")}, {{"CV5_USER_PIN", kUserPin}}).exitCode, 0);

    watcher_.setModuleName(modulePath());
    ASSERT_EQ(watcher_.load(), CKR_OK);
    const auto my = entry("MY", file(path("frank.cer")));
    ASSERT_TRUE(my);
    ASSERT_TRUE(my->properties.keyProvInfo);
    const std::u16string container = req.json["container"].toString().toStdU16String();
    EXPECT_EQ(my->properties.keyProvInfo->containerName,
              u"\\\\.\\Corvalin CV5 Virtual Reader 1\\" + container);
    // Made with both usages, as the PKCS#12 import makes its keys: the key exchanges.
    EXPECT_EQ(my->properties.keyProvInfo->keySpec, cv5::platform::kAtKeyExchange);
}

} // namespace
