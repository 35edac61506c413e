// The real daemon and manager on standard PKCS#11 modules behind the bridge: SoftHSM2 with a token whose
// certificates reach "MY", follow a certificate that pkcs11-tool writes and leave with the deleted token;
// OpenSC's module without a card reader, where both programs start with no token and end cleanly.

#include "e2e_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <fstream>

#include "manager/certs/import/import_ids.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pkcs12_import.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/objects.h"
#include "pkcs11/session_guard.h"
#include "platform/certstore.h"
#include "softhsm.h"

using namespace cv5e2e;
namespace fs = std::filesystem;
using cv5::platform::StoredCert;

namespace {

// Only certificates whose key provider info names this provider count as the programs' own in
// entries().
const std::u16string kProvider = u"Corvalin CV5 CSP v1.0";
const char* kTokenLabel = "E2E HSM";
const char* kP12Password = "e2e-pass";

// Each test gets a fresh display-only session and its own SoftHSM folder under the session's root;
// this test process and the programs see the same registry, stores and tokens.
class BridgeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/openssl") || !cv5test::SoftHsm::available())
            GTEST_SKIP() << "Xvfb, openssl, SoftHSM2 or OpenSC is not installed (scripts/deps.sh)";
        session = std::make_unique<Session>(false);
        ASSERT_TRUE(session->ok()) << session->failure();
        // The settings set the logo and message keys to 0 before any program starts.
        ASSERT_TRUE(session->writeSettings("[Others]\nshow_voruv_logo=0\nshow_msg=0\n"));
        // This process reaches the same registry, stores and tokens as the programs.
        for (const auto& [name, value] : std::vector<std::pair<const char*, fs::path>>{
                 {"XDG_DATA_HOME", session->root() / "data"}, {"CV5_ROOT", session->root() / "root"}})
            ::setenv(name, value.c_str(), 1);
        // The SoftHSM state lives inside the session's temporary tree, so each test starts with no
        // tokens.
        hsm = std::make_unique<cv5test::SoftHsm>(session->root() / "hsm");
    }
    // The SoftHSM object goes before the session and its display.
    void TearDown() override { hsm.reset(); }

    // Creates the pki folder on demand and returns a path in it.
    std::string work(const std::string& name) {
        fs::create_directories(session->root() / "pki");
        return (session->root() / "pki" / name).string();
    }
    // Runs through the session with run()'s default 20 s limit; true only on exit code 0.
    bool openssl(const std::vector<std::string>& args) {
        return session->run("/usr/bin/openssl", args).status == 0;
    }
    // A fresh RSA key with its self-signed certificate: the PEM files' stem.
    std::string makeKeyAndCertificate(const std::string& name) {
        // -nodes leaves the key unencrypted, so the PKCS#12 export below needs no input password.
        // The returned stem has no extension; callers append .key, .pem and so on.
        EXPECT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", work(name + ".key"),
                             "-out", work(name + ".pem"), "-days", "30", "-subj", "/CN=" + name}));
        return work(name);
    }

    // The manager's PKCS#12 import through the bridge, from this process; the container name.
    std::string importThroughManager(const std::string& stem) {
        EXPECT_TRUE(openssl({"pkcs12", "-export", "-inkey", stem + ".key", "-in", stem + ".pem", "-passout",
                             std::string("pass:") + kP12Password, "-out", stem + ".p12"}));
        // On a load failure the loader's error text becomes a test failure and an empty container
        // name is returned, which the caller's ASSERT_FALSE(empty()) stops on.
        cv5::pkcs11::ModuleLoader loader;
        if (!loader.load(cv5::pkcs11::chosenModuleName())) {
            ADD_FAILURE() << loader.error().text();
            return {};
        }
        CK_FUNCTION_LIST* f = loader.functions();
        // Only slots with a token present are listed; n comes back as their count.
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
        // With no slot listed, slot 0 is tried and the open failure is reported.
        auto [rv, token] = cv5::pkcs11::SessionGuard::open(f, n ? slots[n - 1] : 0); // the initialised one
        if (rv != CKR_OK) {
            ADD_FAILURE() << "C_OpenSession " << rv;
            return {};
        }
        CK_UTF8CHAR pin[] = "12345678";
        // 8 is the PIN's length without the array's closing NUL.
        EXPECT_EQ(f->C_Login(token.get(), CKU_USER, pin, 8), CKR_OK);
        const std::string container = cv5::manager::NewContainerName();
        const int rc = cv5::manager::ImportPkcs12File(f, token.get(), stem + ".p12",
                                                      cv5::manager::Pkcs12Password::fromBytes(kP12Password),
                                                      {}, container, 0);
        EXPECT_EQ(rc, cv5::manager::import::kImportDone);
        // An empty string signals a failed import to the caller.
        return rc == cv5::manager::import::kImportDone ? container : std::string();
    }

    // An unopenable store gives an empty list. With ours false, every entry is kept.
    static std::vector<StoredCert> entries(std::string_view store, bool ours) {
        cv5::platform::CertStore s;
        if (!s.open(store))
            return {};
        std::vector<StoredCert> out;
        for (StoredCert& c : s.enumerate())
            if (!ours || (c.properties.keyProvInfo && c.properties.keyProvInfo->providerName == kProvider))
                out.push_back(std::move(c));
        return out;
    }
    // Example: container "#0C0D" matches a path that starts with the SoftHSM slot prefix and ends
    // in "\#0C0D". The container is widened byte by byte, which holds for ASCII names.
    static bool hasContainer(const std::string& container) {
        for (const StoredCert& c : entries(cv5::platform::kStoreMy, true)) {
            const std::u16string& path = c.properties.keyProvInfo->containerName;
            // "\\.\" + SoftHSM2's slot description + "\" + the container
            if (path.starts_with(u"\\\\.\\SoftHSM slot ID 0x") &&
                path.ends_with(u"\\" + std::u16string(container.begin(), container.end())))
                return true;
        }
        return false;
    }

    // Standard error goes to errFile under root(), truncated at each start; standard output is
    // discarded. The message log and a 300 ms auto-dismiss are set for the program.
    bool startProgram(Child& child, const std::string& program, const std::string& errFile) {
        const int err =
            ::open((session->root() / errFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool started =
            child.start(bin(program), {},
                        session->env({{"CV5_MESSAGE_LOG", (session->root() / "messages.log").string()},
                                      {"CV5_AUTO_DISMISS_MS", "300"}}),
                        -1, err);
        ::close(err);
        return started;
    }
    // A missing file reads as an empty string.
    std::string text(const std::string& file) const {
        std::ifstream in(session->root() / file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // "-t" from a second start ends the running program; it ends with 0 and without a signal.
    void endCleanly(Child& child, const std::string& program, const std::string& errFile) {
        // The second start must itself end with 0 within 10 s.
        EXPECT_EQ(session->run(bin(program), {"-t"}, 10000).status, 0);
        const auto st = child.waitExit(15000);
        // ASSERT stops here, so the exit status is only checked once the program has ended.
        ASSERT_TRUE(st.has_value()) << program << " did not end";
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << program << ": " << text(errFile);
    }

    std::unique_ptr<Session> session;
    std::unique_ptr<cv5test::SoftHsm> hsm;
};

TEST_F(BridgeE2E, DaemonKeepsMyInStepWithASoftHsmToken) {
    ASSERT_TRUE(hsm->initToken(kTokenLabel)) << hsm->lastOutput();
    ASSERT_TRUE(cv5test::SoftHsm::chooseModules(cv5test::SoftHsm::bridgePath(), cv5test::SoftHsm::kModule));
    // This certificate is on the token before the daemon starts, so the daemon must register
    // existing certificates at startup.
    const std::string early = importThroughManager(makeKeyAndCertificate("E2E Early"));
    ASSERT_FALSE(early.empty());

    Child daemon;
    ASSERT_TRUE(startProgram(daemon, "CV5_voruv", "daemon.err"));
    ASSERT_TRUE(waitFor([&] { return hasContainer(early); }))
        << "the token's certificate was not registered\n"
        << text("daemon.err");
    // At this point the early certificate is the only one of ours in MY.
    const StoredCert entry = entries(cv5::platform::kStoreMy, true).front();
    EXPECT_EQ(entry.properties.keyProvInfo->providerType, 1u);
    EXPECT_EQ(entry.properties.keyProvInfo->keySpec, cv5::platform::kAtKeyExchange);

    // pkcs11-tool writes a public key and its certificate while the daemon runs: "MY" follows, under
    // the container name the bridge derives from the CKA_ID.
    const std::string stem = makeKeyAndCertificate("E2E Tool");
    ASSERT_TRUE(
        openssl({"rsa", "-in", stem + ".key", "-pubout", "-outform", "DER", "-out", stem + ".pub.der"}));
    ASSERT_TRUE(openssl({"x509", "-in", stem + ".pem", "-outform", "DER", "-out", stem + ".der"}));
    // Public key and certificate share the CKA_ID 0c0d, which ties them together on the token.
    ASSERT_TRUE(hsm->writeObject(kTokenLabel, stem + ".pub.der", "pubkey", "0c0d", "tool key"))
        << hsm->lastOutput();
    ASSERT_TRUE(hsm->writeCertificate(kTokenLabel, stem + ".der", "0c0d", "tool cert")) << hsm->lastOutput();
    // The expected container name is the CKA_ID in upper-case hex after '#': bytes 0c 0d give
    // "#0C0D".
    EXPECT_TRUE(waitFor([&] { return hasContainer("#0C0D"); }))
        << "the certificate pkcs11-tool wrote was not registered";
    // The early import and the pkcs11-tool pair.
    EXPECT_EQ(entries(cv5::platform::kStoreMy, true).size(), 2u);

    // The token deleted by another process: its entries leave "MY".
    ASSERT_TRUE(hsm->deleteToken(kTokenLabel)) << hsm->lastOutput();
    // Waits the default 20 s for the daemon to notice the token is gone.
    EXPECT_TRUE(waitFor([&] { return entries(cv5::platform::kStoreMy, true).empty(); }))
        << "the deleted token's certificates stayed in MY";

    endCleanly(daemon, "CV5_voruv", "daemon.err");
}

TEST_F(BridgeE2E, BothProgramsStartAndEndOnOpenScWithoutReader) {
    // Debian/Ubuntu multiarch location; without it the test is skipped.
    const char* opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    if (!fs::exists(opensc))
        GTEST_SKIP() << "OpenSC is not installed";
    ASSERT_TRUE(cv5test::SoftHsm::chooseModules(cv5test::SoftHsm::bridgePath(), opensc));

    Child daemon, manager;
    ASSERT_TRUE(startProgram(daemon, "CV5_voruv", "daemon.err"));
    ASSERT_TRUE(startProgram(manager, "CV5_Manager", "manager.err"));
    // A window of the manager's pid shows it got as far as its interface.
    ASSERT_TRUE(waitFor([&] { return !session->windowsOf(manager.pid()).empty(); }))
        << "the manager shows no window\n"
        << text("manager.err");
    std::this_thread::sleep_for(std::chrono::seconds(1)); // one pass of the bridge's monitor at least
    session->screenshot("e2e_bridge_opensc_no_token.png");
    EXPECT_TRUE(daemon.running()) << text("daemon.err");
    EXPECT_TRUE(manager.running()) << text("manager.err");
    // Neither program found a module failure worth a message.
    EXPECT_EQ(text("messages.log"), "");
    // No reader means no token, so nothing of ours may be in MY.
    EXPECT_TRUE(entries(cv5::platform::kStoreMy, true).empty());

    // The manager ends before the daemon.
    endCleanly(manager, "CV5_Manager", "manager.err");
    endCleanly(daemon, "CV5_voruv", "daemon.err");
}

} // namespace
