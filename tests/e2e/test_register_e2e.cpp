// The real CV5_voruv keeps the user's "MY" store in step with one virtual token while another process
// (this test, through the manager's own import code and the token module) changes what the token holds.

#include "e2e_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/wait.h>

#include "manager/certs/import/import_ids.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pkcs12_import.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/objects.h"
#include "platform/certstore.h"

using namespace cv5e2e;
namespace fs = std::filesystem;
using cv5::platform::KeyProvInfo;
using cv5::platform::StoredCert;

namespace {

const std::u16string kProvider = u"Corvalin CV5 CSP v1.0";
const std::u16string kSlotOnePrefix = u"\\\\.\\Corvalin CV5 Virtual Reader 1\\";
const char* kSerial = "E2EREG1";
const char* kP12Password = "e2e-pass";

std::u16string widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// A logged-in read-write session on slot 1 of our own binding of the module, closed on every path.
class TokenSession {
public:
    explicit TokenSession(const std::string& modulePath) {
        if (!loader_.load(modulePath, true, false)) {
            error_ = loader_.error().text();
            return;
        }
        f_ = loader_.functions();
        if (f_->C_OpenSession(1, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session_) !=
            CKR_OK) {
            error_ = "C_OpenSession failed";
            return;
        }
        std::string pin = "12345678";
        const CK_RV rv =
            f_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            error_ = "C_Login failed";
    }
    ~TokenSession() {
        if (session_) {
            f_->C_Logout(session_);
            f_->C_CloseSession(session_);
        }
    }
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;

    const std::string& error() const { return error_; }
    CK_FUNCTION_LIST* functions() const { return f_; }
    CK_SESSION_HANDLE handle() const { return session_; }

    std::vector<CK_OBJECT_HANDLE> certificates() {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        return cv5::pkcs11::findObjects(f_, session_, {{CKA_CLASS, &cls, sizeof cls}});
    }
    std::vector<std::vector<std::uint8_t>> certificateValues() {
        std::vector<std::vector<std::uint8_t>> out;
        for (CK_OBJECT_HANDLE h : certificates()) {
            std::vector<std::uint8_t> v;
            if (cv5::pkcs11::readAttribute(f_, session_, h, CKA_VALUE, v) == CKR_OK)
                out.push_back(std::move(v));
        }
        return out;
    }

private:
    cv5::pkcs11::ModuleLoader loader_;
    CK_FUNCTION_LIST* f_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    std::string error_;
};

class RegisterE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/openssl"))
            GTEST_SKIP() << "Xvfb or openssl is not installed (scripts/deps.sh installs them)";
        session = std::make_unique<Session>(false);
        ASSERT_TRUE(session->ok()) << session->failure();
        ASSERT_TRUE(session->writeSettings("[Others]\nshow_voruv_logo=0\nshow_msg=0\n"));
        // This process reaches the same token and stores as the daemon.
        for (const auto& [name, value] : std::vector<std::pair<const char*, fs::path>>{
                 {"CV5_VTOKEN_DIR", session->root() / "data/vtoken"},
                 {"XDG_DATA_HOME", session->root() / "data"},
                 {"CV5_ROOT", session->root() / "root"}})
            ::setenv(name, value.c_str(), 1);
        ASSERT_TRUE(session->token({"create", "--serial", kSerial, "--label", "E2E", "--slot", "1"}));
    }

    // A fresh RSA key pair with its self-signed certificate as a PKCS#12 file.
    std::string makeP12(const std::string& name) {
        const fs::path work = session->root() / "pki";
        fs::create_directories(work);
        const std::string key = (work / (name + ".key")).string(), cert = (work / (name + ".pem")).string(),
                          p12 = (work / (name + ".p12")).string();
        EXPECT_EQ(session
                      ->run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                 key, "-out", cert, "-days", "30", "-subj", "/CN=" + name})
                      .status,
                  0);
        EXPECT_EQ(session
                      ->run("/usr/bin/openssl", {"pkcs12", "-export", "-inkey", key, "-in", cert, "-passout",
                                                 std::string("pass:") + kP12Password, "-out", p12})
                      .status,
                  0);
        return p12;
    }

    // The manager's import of a PKCS#12 file as a new key container; its name, empty on failure.
    std::string importThroughManager(const std::string& p12) {
        TokenSession token(bin("libcv5csp11.so"));
        if (!token.error().empty()) {
            ADD_FAILURE() << token.error();
            return {};
        }
        const std::string container = cv5::manager::NewContainerName();
        const int rc = cv5::manager::ImportPkcs12File(token.functions(), token.handle(), p12,
                                                      cv5::manager::Pkcs12Password::fromBytes(kP12Password),
                                                      token.certificateValues(), container, 0);
        if (rc != cv5::manager::import::kImportDone) {
            ADD_FAILURE() << "import result " << rc;
            return {};
        }
        return container;
    }

    // Destroys the certificate object with these DER bytes.
    bool destroyCertificate(const std::vector<std::uint8_t>& der) {
        TokenSession token(bin("libcv5csp11.so"));
        if (!token.error().empty())
            return false;
        for (CK_OBJECT_HANDLE h : token.certificates()) {
            std::vector<std::uint8_t> v;
            if (cv5::pkcs11::readAttribute(token.functions(), token.handle(), h, CKA_VALUE, v) == CKR_OK &&
                v == der)
                return token.functions()->C_DestroyObject(token.handle(), h) == CKR_OK;
        }
        return false;
    }

    // The "MY" entries that name our provider.
    static std::vector<StoredCert> ourEntries() {
        cv5::platform::CertStore my;
        if (!my.open(cv5::platform::kStoreMy))
            return {};
        std::vector<StoredCert> out;
        for (StoredCert& c : my.enumerate())
            if (c.properties.keyProvInfo && c.properties.keyProvInfo->providerName == kProvider)
                out.push_back(std::move(c));
        return out;
    }

    // Waits for an entry whose key-provider container is that of the container in slot 1.
    static std::optional<StoredCert> waitForEntry(const std::string& container) {
        std::optional<StoredCert> found;
        waitFor([&] {
            for (StoredCert& c : ourEntries())
                if (c.properties.keyProvInfo->containerName == kSlotOnePrefix + widen(container)) {
                    found = std::move(c);
                    return true;
                }
            return false;
        });
        return found;
    }

    // The daemon's standard error goes to a file, shown when its end is not clean.
    bool startDaemon(Child& d) {
        const int err =
            ::open((session->root() / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool started =
            d.start(bin("CV5_voruv"), {},
                    session->env({{"CV5_MESSAGE_LOG", (session->root() / "messages.log").string()},
                                  {"CV5_AUTO_DISMISS_MS", "300"}}),
                    -1, err);
        ::close(err);
        return started;
    }
    std::string daemonErrors() const {
        std::ifstream in(session->root() / "daemon.err");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<Session> session;
};

TEST_F(RegisterE2E, MyStoreFollowsImportDeletionRemovalAndExit) {
    // A certificate already on the token at start: once it is in "MY" the daemon watches the token.
    const std::string early = importThroughManager(makeP12("E2E Early"));
    ASSERT_FALSE(early.empty());
    Child daemon;
    ASSERT_TRUE(startDaemon(daemon));
    ASSERT_TRUE(waitForEntry(early)) << "the certificate present at start was not registered";

    // 1. Imported while the daemon runs: in "MY" with the full key-provider information.
    const std::string p12 = makeP12("E2E Imported");
    const std::string imported = importThroughManager(p12);
    ASSERT_FALSE(imported.empty());
    const auto importedAt = std::chrono::steady_clock::now();
    const std::optional<StoredCert> entry = waitForEntry(imported);
    ASSERT_TRUE(entry) << "the imported certificate did not reach MY";
    // For the log only: the wait is generous because CI machines are busy.
    std::cout << "registered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       importedAt)
                     .count()
              << " ms\n";
    EXPECT_EQ(*entry->properties.keyProvInfo, (KeyProvInfo{kSlotOnePrefix + widen(imported), kProvider, 1, 1,
                                                           cv5::platform::kAtKeyExchange}));
    EXPECT_EQ(ourEntries().size(), 2u);

    // 2. Its certificate object destroyed: it leaves "MY", the other one stays.
    ASSERT_TRUE(destroyCertificate(entry->der));
    EXPECT_TRUE(waitFor([&] { return ourEntries().size() == 1; })) << "the deleted certificate stayed in MY";
    ASSERT_EQ(ourEntries().size(), 1u);
    EXPECT_EQ(ourEntries().front().properties.keyProvInfo->containerName, kSlotOnePrefix + widen(early));

    // 3. Imported again, then the token pulled: nothing of this provider is left.
    const std::string again = importThroughManager(p12);
    ASSERT_FALSE(again.empty());
    ASSERT_TRUE(waitForEntry(again));
    ASSERT_TRUE(session->token({"remove", "--slot", "1"}));
    EXPECT_TRUE(waitFor([&] { return ourEntries().empty(); })) << ourEntries().size() << " entries stayed";

    // 4. The token back, one more import, then "-t": the daemon ends with 0 and purges its entries.
    ASSERT_TRUE(session->token({"insert", "--serial", kSerial, "--slot", "1"}));
    ASSERT_TRUE(waitForEntry(early)) << "the reinserted token was not registered";
    ASSERT_TRUE(waitForEntry(again));
    const std::string last = importThroughManager(makeP12("E2E Last"));
    ASSERT_FALSE(last.empty());
    ASSERT_TRUE(waitForEntry(last));
    EXPECT_EQ(ourEntries().size(), 3u);
    EXPECT_EQ(session->run(bin("CV5_voruv"), {"-t"}, 10000).status, 0);
    const auto st = daemon.waitExit(15000);
    ASSERT_TRUE(st.has_value()) << "the daemon did not end";
    EXPECT_TRUE(WIFEXITED(*st)) << "ended by signal " << (WIFSIGNALED(*st) ? WTERMSIG(*st) : 0) << "\n"
                                << daemonErrors();
    EXPECT_EQ(WIFEXITED(*st) ? WEXITSTATUS(*st) : -1, 0) << daemonErrors();
    EXPECT_TRUE(ourEntries().empty());
}

} // namespace
