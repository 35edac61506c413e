/*
 * Checks the object catalogue and the attribute readers against a virtual token whose objects are
 * added through the tool's add-object command. Each test adds objects to token CAT in slot 1 and
 * logs the user in. The open session is kept in login_ and published through g_loginSession. The
 * test then enumerates objects into the slot record. It checks which objects get listed, the key
 * usage derived from CKA_ENCRYPT and CKA_VERIFY, reads of long values, and certificate decoding.
 * setFault injects failures that exercise the fallback paths.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cert_factory.h"
#include "manager/token/object_catalogue.h"
#include "pkcs11/session_guard.h"
#include "vtoken_helper.h"

using namespace cv5::manager;
using cv5::pkcs11::SessionGuard;

namespace {

// Produces lowercase hex, two digits per byte; for example {0x30, 0x0a} becomes "300a". The 3-byte
// buffer holds the two digits and snprintf's NUL.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// A small self-signed certificate, DER.
std::vector<uint8_t> makeCertificate() {
    cv5test::CertSpec spec;
    // This CN comes back later from simpleDisplayName().
    spec.subject = {{"CN", "Catalogue Test"}};
    spec.serial = 7;
    return cv5test::makeCert(spec);
}

class MgrTokenCatalogue : public MgrTokenVirtualFixture {
protected:
    void SetUp() override {
        MgrTokenVirtualFixture::SetUp();
        // Every test in this fixture starts with one slot holding the token with serial CAT.
        initSlots(1);
        createToken("CAT", 1);
    }
    void TearDown() override {
        // The login session is closed before the base fixture's teardown runs.
        login_.reset();
        MgrTokenVirtualFixture::TearDown();
    }
    void addObject(const std::vector<std::string>& options) {
        // Each call runs the tool as "add-object --serial CAT" followed by the options. A nonzero
        // exit fails and prints the tool's output.
        std::vector<std::string> args{"add-object", "--serial", "CAT"};
        args.insert(args.end(), options.begin(), options.end());
        auto r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // Binds, enumerates and logs the user in; the session becomes g_loginSession.
    void loginAndEnumerate() {
        bindAndEnumerate();
        CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList();
        auto [rv, session] = SessionGuard::open(fl, 1);
        ASSERT_EQ(rv, CKR_OK);
        // The array holds 9 bytes including the NUL, so the length 8 passes the PIN without its
        // terminator.
        CK_UTF8CHAR pin[] = "12345678";
        ASSERT_EQ(fl->C_Login(session.get(), CKU_USER, pin, 8), CKR_OK);
        // g_loginSession receives a copy of the raw handle, while login_ keeps the session open
        // until TearDown.
        g_loginSession = session.get();
        login_ = std::move(session);
        record_ = CSlotManager::instance().find(1);
        ASSERT_NE(record_, nullptr);
        ASSERT_TRUE(EnumerateObjects(*record_));
    }
    // Linear search that returns the first object with the label. The pointer points into
    // record_->objects and stays valid only until the list is rebuilt.
    const CTokenObject* byLabel(const std::string& label) const {
        for (const auto& o : record_->objects)
            if (o.label == label)
                return &o;
        return nullptr;
    }

    SessionGuard login_;
    CSlotRecord* record_ = nullptr;
};

// Data objects are listed even without an id or container name. A certificate without a container
// is not listed; see the next test.
TEST_F(MgrTokenCatalogue, DataObjectsHaveNoIdOrContainer) {
    addObject({"--class", "data", "--label", "first"});
    addObject({"--class", "data", "--label", "second"});
    loginAndEnumerate();
    ASSERT_EQ(record_->objects.size(), 2u);
    std::vector<std::string> labels;
    for (const auto& o : record_->objects) {
        EXPECT_EQ(o.objectClass, CKO_DATA);
        EXPECT_TRUE(o.id.empty());
        EXPECT_TRUE(o.containerName.empty());
        EXPECT_NE(o.handle, CK_INVALID_HANDLE);
        labels.push_back(o.label);
    }
    // The listing order is not fixed, so the labels are sorted before comparing.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"first", "second"}));
}

TEST_F(MgrTokenCatalogue, KeepsContainerMembersAndLeavesOutTheRest) {
    addObject({"--class", "cert", "--label", "mine", "--id", "ID-1", "--container", "C-1"});
    addObject({"--class", "pubkey", "--label", "mine-pub", "--id", "ID-1", "--container", "C-1"});
    addObject({"--class", "privkey", "--label", "mine-priv", "--id", "ID-1", "--container", "C-1"});
    addObject({"--class", "cert", "--label", "stray", "--id", "ID-2"});
    addObject({"--class", "secret", "--label", "secret", "--id", "ID-3", "--container", "C-3"});
    loginAndEnumerate();

    // Three of the five objects are listed: the certificate and both keys of container C-1.
    EXPECT_EQ(record_->objects.size(), 3u);
    EXPECT_EQ(byLabel("stray"), nullptr) << "no container name";
    EXPECT_EQ(byLabel("secret"), nullptr) << "secret keys are not listed";
    for (const char* label : {"mine", "mine-pub", "mine-priv"}) {
        const CTokenObject* o = byLabel(label);
        ASSERT_NE(o, nullptr) << label;
        EXPECT_EQ(std::string(o->id.begin(), o->id.end()), "ID-1");
        // The container name is kept as stored, terminating NUL included.
        EXPECT_EQ(std::string(o->containerName.begin(), o->containerName.end()).c_str(), std::string("C-1"));
    }
    EXPECT_EQ(byLabel("mine")->objectClass, CKO_CERTIFICATE);
    EXPECT_EQ(byLabel("mine-pub")->objectClass, CKO_PUBLIC_KEY);
    EXPECT_EQ(byLabel("mine-priv")->objectClass, CKO_PRIVATE_KEY);
    // After enumeration the record's cached session is the login session.
    EXPECT_EQ(record_->cachedSession(), g_loginSession.load());
}

TEST_F(MgrTokenCatalogue, NoLoginSessionFailsWithAnEmptyList) {
    addObject({"--class", "data", "--label", "first"});
    loginAndEnumerate();
    ASSERT_FALSE(record_->objects.empty());
    // Without a login session, enumeration fails and also empties the list it built earlier.
    g_loginSession = 0;
    EXPECT_FALSE(EnumerateObjects(*record_));
    EXPECT_TRUE(record_->objects.empty());
}

struct UsageCase {
    const char* name;
    const char* encrypt; // hex of CKA_ENCRYPT, or null for none
    // Hex of CKA_VERIFY, or null for none.
    const char* verify;
    KeyUsage expected;
};
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class MgrTokenKeyUsage : public MgrTokenCatalogue, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(MgrTokenKeyUsage, FromEncryptAndVerify) {
    const UsageCase& c = GetParam();
    std::vector<std::string> options{"--class", "pubkey", "--label", "key", "--id", "K", "--container", "KC"};
    // "--attr 0x104=" stores CKA_ENCRYPT and "0x10A=" stores CKA_VERIFY as raw bytes given in hex.
    // A null entry stores no attribute at all.
    if (c.encrypt) {
        options.push_back("--attr");
        options.push_back(std::string("0x104=") + c.encrypt);
    }
    if (c.verify) {
        options.push_back("--attr");
        options.push_back(std::string("0x10A=") + c.verify);
    }
    addObject(options);
    loginAndEnumerate();
    const CTokenObject* key = byLabel("key");
    ASSERT_NE(key, nullptr);
    // ReadKeyUsage reads through slot 1, and ReadListedKeyUsage reads through g_loginSession. Both
    // must give the same verdict.
    EXPECT_EQ(ReadKeyUsage(1, key->handle), c.expected);
    EXPECT_EQ(ReadListedKeyUsage(key->handle), c.expected) << "through the login session";
}

// Encrypt set gives exchange use, and verify set gives signature use. Any nonzero first byte
// counts as set, so ff and 02 give Both. In the wide case, encrypt starts with 01 and verify with
// 00, which gives ExchangeOnly.
INSTANTIATE_TEST_SUITE_P(Table, MgrTokenKeyUsage,
                         ::testing::Values(UsageCase{"both", "01", "01", KeyUsage::Both},
                                           UsageCase{"exchange_only", "01", "00", KeyUsage::ExchangeOnly},
                                           UsageCase{"signature_only", "00", "01", KeyUsage::SignatureOnly},
                                           UsageCase{"any_nonzero_byte_is_true", "ff", "02", KeyUsage::Both},
                                           // Wider than a CK_BBOOL: the first byte counts.
                                           UsageCase{"wide_values", "010000000000000000",
                                                     "000000000000000001", KeyUsage::ExchangeOnly}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stored values give ExchangeOnly, so the SignatureOnly fallback is distinguishable from a
// real read. Each fault has a count of 1, so it hits only the next call, and the call after it
// reads normally again.
TEST_F(MgrTokenCatalogue, UnreadableUsageIsSignatureOnly) {
    addObject({"--class", "pubkey", "--label", "key", "--id", "K", "--container", "KC", "--attr", "0x104=01",
               "--attr", "0x10A=00"});
    loginAndEnumerate();
    const CTokenObject* key = byLabel("key");
    ASSERT_NE(key, nullptr);
    setFault("C_GetAttributeValue", CKR_DEVICE_ERROR, 1);
    EXPECT_EQ(ReadKeyUsage(1, key->handle), KeyUsage::SignatureOnly);
    setFault("C_OpenSession", CKR_DEVICE_ERROR, 1);
    EXPECT_EQ(ReadKeyUsage(1, key->handle), KeyUsage::SignatureOnly);
    // Slot 99 has no record, so no read is attempted.
    EXPECT_EQ(ReadKeyUsage(99, key->handle), KeyUsage::SignatureOnly) << "no record for the slot";
    EXPECT_EQ(ReadKeyUsage(1, key->handle), KeyUsage::ExchangeOnly);
    setFault("C_GetAttributeValue", CKR_DEVICE_ERROR, 1);
    EXPECT_EQ(ReadListedKeyUsage(key->handle), KeyUsage::SignatureOnly);
    EXPECT_EQ(ReadListedKeyUsage(key->handle), KeyUsage::ExchangeOnly);
    g_loginSession = 0;
    EXPECT_EQ(ReadListedKeyUsage(key->handle), KeyUsage::SignatureOnly) << "no login session";
}

// Values longer than the room of the first call are read whole, before and after short ones.
TEST_F(MgrTokenCatalogue, LongValuesAreReadWhole) {
    // A 300-character text and 5000 bytes of 0xAA, written as 10000 hex digits.
    const std::string longText(300, 'L');
    const std::string longHex(2 * 5000, 'a');
    addObject({"--class", "cert", "--label", "short", "--id", "S", "--container", "SC", "--attr",
               "0x11=3003020101"});
    addObject({"--class", "cert", "--label", longText, "--id", longText, "--container", longText, "--attr",
               "0x11=" + longHex});
    // A data object carrying the same long label. The count below checks that it is listed exactly
    // once.
    addObject({"--class", "data", "--label", longText});
    loginAndEnumerate();
    ASSERT_EQ(record_->objects.size(), 3u);
    const CTokenObject* big = byLabel(longText);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->objectClass, CKO_CERTIFICATE);
    EXPECT_EQ(std::string(big->id.begin(), big->id.end()), longText);
    EXPECT_EQ(std::string(big->containerName.begin(), big->containerName.end()).c_str(), longText);
    ASSERT_NE(byLabel("short"), nullptr);
    EXPECT_EQ(std::count_if(
                  record_->objects.begin(), record_->objects.end(),
                  [&](const CTokenObject& o) { return o.objectClass == CKO_DATA && o.label == longText; }),
              1);

    // The same scratch buffer is reused across calls. Reading the short value after the 5000-byte
    // one must still give exactly its 5 bytes.
    std::vector<uint8_t> scratch;
    EXPECT_EQ(ReadListedValue(byLabel("short")->handle, scratch),
              (std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}));
    EXPECT_EQ(ReadListedValue(big->handle, scratch), std::vector<uint8_t>(5000, 0xAA));
    // Reading through the login session and reading by slot give the same bytes.
    EXPECT_EQ(ReadListedValue(byLabel("short")->handle, scratch),
              ReadCertificateValue(1, byLabel("short")->handle));
    // An unknown handle gives an empty value.
    EXPECT_TRUE(ReadListedValue(0xFFFFFF, scratch).empty()) << "no such object";
    g_loginSession = 0;
    EXPECT_TRUE(ReadListedValue(big->handle, scratch).empty()) << "no login session";
}

TEST_F(MgrTokenCatalogue, CertificateValueAndContexts) {
    const std::vector<uint8_t> der = makeCertificate();
    ASSERT_FALSE(der.empty());
    addObject({"--class", "cert", "--label", "good", "--id", "G", "--container", "GC", "--attr",
               "0x11=" + hex(der)});
    addObject(
        {"--class", "cert", "--label", "junk", "--id", "J", "--container", "JC", "--attr", "0x11=30020101"});
    // A public key holding the same DER value is still rejected by the checked open, because its
    // class is not certificate.
    addObject({"--class", "pubkey", "--label", "pub", "--id", "G", "--container", "GC", "--attr",
               "0x11=" + hex(der)});
    loginAndEnumerate();
    const CTokenObject* good = byLabel("good");
    const CTokenObject* junk = byLabel("junk");
    const CTokenObject* pub = byLabel("pub");
    ASSERT_TRUE(good && junk && pub);

    EXPECT_EQ(ReadCertificateValue(1, good->handle), der);
    // Opens the certificate by slot and handle. The display name comes from the CN set in
    // makeCertificate().
    auto context = OpenCertificateContext(1, good->handle);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->simpleDisplayName(), "Catalogue Test");
    // The checked variant takes only a handle and goes through the login session, so clearing
    // g_loginSession makes it fail.
    EXPECT_TRUE(OpenCheckedCertificateContext(good->handle).has_value());

    EXPECT_EQ(ReadCertificateValue(1, junk->handle), (std::vector<uint8_t>{0x30, 0x02, 0x01, 0x01}));
    EXPECT_FALSE(OpenCertificateContext(1, junk->handle).has_value()) << "undecodable value";
    EXPECT_FALSE(OpenCheckedCertificateContext(junk->handle).has_value());

    EXPECT_FALSE(OpenCheckedCertificateContext(pub->handle).has_value()) << "not a certificate";
    g_loginSession = 0;
    EXPECT_FALSE(OpenCheckedCertificateContext(good->handle).has_value());
    EXPECT_TRUE(ReadCertificateValue(1, 0xFFFFFF).empty());
}

} // namespace
