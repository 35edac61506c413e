/*
 * Imports key pair files and certificate files into a token through ImportPkcs12File and
 * ImportCertificateFile, and checks the result code, the objects left on the token and the global
 * g_importDuplicate flag. The fixture, derived from ImportTokenFixture, provides the PKCS#11
 * functions, the session, the object list, attribute reads and fault injection (failCreateAfter,
 * setFault, clearFaults). Every import names the same container. A key pair import adds three
 * objects and a certificate file adds one. The failure tests check that a failed creation is
 * rolled back, so nothing is left unless the destroy also fails.
 */
#include <gtest/gtest.h>

#include <set>

#include "corpus.h"
#include "manager/certs/import/cert_import.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pkcs12_import.h"
#include "pkcs11/vendor.h"
#include "token_session.h"

using namespace cv5::manager;

namespace {

using cv5test::corpusFile;
using namespace cv5::manager::import;

// Every import in this file is given this one container name. The first test checks that each
// object stores it followed by one NUL byte.
const std::string kContainer = "5E0C3B9A-1F2D-4E6A-8B7C-0D1E2F3A4B5C";

class ImportToToken : public cv5test::ImportTokenFixture {
protected:
    // onToken is the list of certificates already on the token, used for the duplicate check. It
    // defaults to empty, in which case no comparison is made. The password is passed as UTF-16
    // text.
    int importP12(const std::string& file, std::u16string_view password,
                  const TokenCertificateList& onToken = {}) {
        return ImportPkcs12File(functions(), session(), corpusFile(file), Pkcs12Password::fromText(password),
                                onToken, kContainer, 0);
    }
    // This uses the same container name as importP12, so certificate and key pair imports can be
    // compared on one token.
    int importCert(const std::string& file, const TokenCertificateList& onToken = {}) {
        return ImportCertificateFile(functions(), session(), kCertificateFileLimit, corpusFile(file), onToken,
                                     kContainer);
    }
};

// expected grows by three for each file that is accepted, one count for each object that file
// adds.
TEST_F(ImportToToken, KeyPairFilesOfEachProducerBecomeOneContainer) {
    std::size_t expected = 0;
    for (const auto& [file, password] :
         std::vector<std::pair<std::string, std::u16string>>{{"ossl_default.p12", u"secret"},
                                                             {"ossl_legacy.p12", u"secret"},
                                                             {"keytool_default.p12", u"secret123"},
                                                             {"certtool_3des.p12", u"secret"},
                                                             {"ossl_badd.p12", u"secret"}}) {
        // The certificate page passes the token's certificates; files sharing a certificate are refused.
        const int rc = importP12(file, password, certificateValues());
        // A file whose certificate is already on the token returns kImportNoSpace with
        // g_importDuplicate set. It adds nothing, so expected is left unchanged.
        if (g_importDuplicate) {
            EXPECT_EQ(rc, kImportNoSpace) << file;
            continue;
        }
        EXPECT_EQ(rc, kImportDone) << file;
        expected += 3;
        EXPECT_EQ(objects().size(), expected) << file;
    }
    // Every object of a container carries the same id and the container name with its NUL.
    std::set<std::vector<std::uint8_t>> ids;
    for (CK_OBJECT_HANDLE h : objects()) {
        const auto name = attribute(h, CKA_VENDOR_CONTAINER_NAME);
        EXPECT_EQ(std::string(name.begin(), name.end()), kContainer + std::string(1, '\0'));
        ids.insert(attribute(h, CKA_ID));
    }
    EXPECT_EQ(ids.size(), expected / 3);
}

// The 4096-bit key is refused with kImportKeySize and leaves no object behind.
TEST_F(ImportToToken, KeyTooLargeForTheTokenLeavesNothing) {
    EXPECT_EQ(importP12("ossl_4096.p12", u"secret"), kImportKeySize);
    EXPECT_TRUE(objects().empty());
}

// With after set to 1 the public key creation fails (see the next test), and with 2 the creation
// after that fails. Both results must be rolled back completely.
TEST_F(ImportToToken, FailedSecondOrThirdCreationLeavesNothing) {
    for (unsigned after : {1u, 2u}) {
        // CKR_DEVICE_MEMORY maps to kImportNoSpace, while CKR_SESSION_HANDLE_INVALID below maps to
        // kImportSessionInvalid.
        failCreateAfter(after, CKR_DEVICE_MEMORY);
        EXPECT_EQ(importP12("ossl_default.p12", u"secret"), kImportNoSpace) << after;
        EXPECT_TRUE(objects().empty()) << after;
    }
    failCreateAfter(1, CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(importP12("ossl_default.p12", u"secret"), kImportSessionInvalid);
    EXPECT_TRUE(objects().empty());
    // With the faults used up the same file imports.
    EXPECT_EQ(importP12("ossl_default.p12", u"secret"), kImportDone);
    EXPECT_EQ(objects().size(), 3u);
}

// The rollback after a failed creation tries each destroy twice; an object that still stays is reported.
TEST_F(ImportToToken, RollbackRetriesTheDestroyAndReportsWhatStays) {
    // destroyFaults is how many C_DestroyObject calls fail. With one fault the second try
    // succeeds, so nothing stays and the creation's own error is returned. With two faults both
    // tries fail, so kImportObjectLeft is returned and the first-created object, the private key,
    // remains.
    struct Case {
        unsigned destroyFaults;
        int result;
        std::size_t left;
    } cases[] = {{1, kImportSessionInvalid, 0}, {2, kImportObjectLeft, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destroyFaults);
        failCreateAfter(1, CKR_SESSION_HANDLE_INVALID); // the public key
        setFault("C_DestroyObject", CKR_DEVICE_ERROR, c.destroyFaults);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(importP12("ossl_default.p12", u"secret"), c.result);
        // The object that stays is reported on stderr with its label, so stderr is captured around
        // the import.
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(objects().size(), c.left);
        if (c.left) {
            // The leftover object's class is read as raw bytes. The size is checked first so that
            // the reinterpret_cast reads a whole CK_OBJECT_CLASS.
            const auto cls = attribute(objects()[0], CKA_CLASS);
            ASSERT_EQ(cls.size(), sizeof(CK_OBJECT_CLASS));
            EXPECT_EQ(*reinterpret_cast<const CK_OBJECT_CLASS*>(cls.data()), CKO_PRIVATE_KEY);
            const auto label = attribute(objects()[0], CKA_LABEL);
            EXPECT_NE(log.find("private key \"" + std::string(label.begin(), label.end()) + "\" stays"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log.find("stays"), std::string::npos) << log;
        }
        // The faults are cleared so that the next case starts with only its own faults.
        clearFaults();
    }
}

// The first import runs against an empty token, so it is not a duplicate. The second import passes
// the token's certificates, which now include the file's own certificate.
TEST_F(ImportToToken, SameFileTwiceIsADuplicate) {
    ASSERT_EQ(importP12("ossl_default.p12", u"secret", certificateValues()), kImportDone);
    EXPECT_FALSE(g_importDuplicate);
    EXPECT_EQ(importP12("ossl_default.p12", u"secret", certificateValues()), kImportNoSpace);
    EXPECT_TRUE(g_importDuplicate);
    EXPECT_EQ(objects().size(), 3u);
    // The same certificate from a certificate file is a duplicate too.
    EXPECT_EQ(importCert("rsa_der.cer", certificateValues()), kImportDone);
    EXPECT_TRUE(g_importDuplicate);
    EXPECT_EQ(objects().size(), 3u);
}

TEST_F(ImportToToken, SingleCertificatesAreContainersOfTheirOwn) {
    EXPECT_EQ(importCert("rsa_der.cer"), kImportDone);
    EXPECT_EQ(importCert("rsa_surrounded.crt"), kImportDone); // not compared without the list
    EXPECT_EQ(importCert("der5000.der"), kImportDone);
    const auto handles = objects();
    ASSERT_EQ(handles.size(), 3u);
    // Each certificate file becomes a container of its own, so the ids differ.
    EXPECT_NE(attribute(handles[0], CKA_ID), attribute(handles[1], CKA_ID));
    const auto label = attribute(handles[0], CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "Import Test One");
}

TEST_F(ImportToToken, CertificateCreationFailuresReachTheirResults) {
    // With zero, the very first creation fails. For a certificate file that is the only object the
    // import makes.
    failCreateAfter(0, CKR_DEVICE_MEMORY);
    EXPECT_EQ(importCert("rsa_der.cer"), kImportNoSpace);
    failCreateAfter(0, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(importCert("rsa_der.cer"), kImportNotLoggedIn);
    EXPECT_TRUE(objects().empty());
}

TEST_F(ImportToToken, WithoutLoginThePrivateKeyIsRefused) {
    // After logging out, the private key object is refused with kImportNotLoggedIn and nothing is
    // kept.
    functions()->C_Logout(session());
    EXPECT_EQ(importP12("ossl_default.p12", u"secret"), kImportNotLoggedIn);
    EXPECT_TRUE(objects().empty());
}

TEST_F(ImportToToken, ClosedSessionGivesSessionInvalid) {
    // A handle the fixture never opened stands in for a closed session.
    const CK_SESSION_HANDLE stale = session() + 1000;
    EXPECT_EQ(ImportPkcs12File(functions(), stale, corpusFile("ossl_default.p12"),
                               Pkcs12Password::fromText(u"secret"), {}, kContainer, 0),
              kImportSessionInvalid);
    EXPECT_TRUE(objects().empty());
}

} // namespace
