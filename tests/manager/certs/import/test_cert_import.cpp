/*
 * Tests certificate-file import against FakeModule and the generated corpus. The tests cover which
 * files import and which result each gives, the exact attribute template written, a fresh id per
 * import, skipping a certificate already on the token, the mapping of module errors to result
 * codes, and the message text for each code. Every test builds its own FakeModule, so recorded
 * objects and create counts start empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "corpus.h"
#include "fake_module.h"
#include "manager/certs/import/cert_import.h"
#include "manager/certs/import/import_ids.h"
#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pkcs12_import.h"
#include "pkcs11/vendor.h"
#include "temp_dir.h"

using namespace cv5::manager;

namespace {

using cv5test::corpusFile;
using cv5test::FakeModule;
using namespace cv5::manager::import;

// This is passed as the container name; the template test expects it back with one trailing NUL.
const std::string kContainer = "0A1B2C3D-0000-4000-8000-00000000ABCD";

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// result is compared directly with the code returned by ImportCertificateFile.
struct CertCase {
    const char* file;
    int result;
};

// gtest output names each case by its file instead of dumping the struct bytes.
void PrintTo(const CertCase& c, std::ostream* os) {
    *os << c.file;
}

class CertificateFiles : public ::testing::TestWithParam<CertCase> {};

TEST_P(CertificateFiles, GiveTheirResult) {
    FakeModule m;
    const int rc = ImportCertificateFile(m.functions(), 1, kCertificateFileLimit, corpusFile(GetParam().file),
                                         {}, kContainer);
    EXPECT_EQ(rc, GetParam().result);
    // A successful import creates exactly one object, and every other result leaves the fake
    // empty.
    EXPECT_EQ(m.objects.size(), rc == kImportDone ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, CertificateFiles,
    ::testing::Values(CertCase{"rsa_der.cer", kImportDone},        // DER
                      CertCase{"RSA_UPPER.CER", kImportDone},      // DER, upper-case name
                      CertCase{"rsa_pem.crt", kImportDone},        // PEM
                      CertCase{"rsa_pem.der", kImportDone},        // PEM named .der
                      CertCase{"rsa_surrounded.crt", kImportDone}, // text around the PEM
                      CertCase{"rsa_bare.cer", kImportDone},       // Base64 without lines
                      CertCase{"rsa_words.crt", kImportDone},      // BEGIN and END in the text around
                      CertCase{"der5000.der", kImportDone},        // at the limit
                      CertCase{"der5001.der", kImportNoSpace},     // one byte over
                      CertCase{"short.der", kImportNotSupported},  // 0x30 0x81: read as text
                      CertCase{"tiny.der", kImportNotSupported},
                      CertCase{"not_a_cert.cer", kImportNotSupported},
                      CertCase{"no_such_file.cer", kImportFileNotFound}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CertificateImport, DirectoryIsNotAFile) {
    FakeModule m;
    // A directory passed as the path gives the same code as a missing file.
    EXPECT_EQ(ImportCertificateFile(m.functions(), 1, kCertificateFileLimit, cv5test::corpusDir().string(),
                                    {}, kContainer),
              kImportFileNotFound);
    // Named like a key-pair file, it is still no file to open.
    cv5test::TempDir dir;
    const auto folder = dir.path() / "x.p12";
    std::filesystem::create_directory(folder);
    // The PKCS#12 entry point reports a folder the same way, even when its name ends in .p12.
    EXPECT_EQ(ImportPkcs12File(m.functions(), 1, folder.string(), Pkcs12Password::fromBytes("pw"), {},
                               kContainer, 0),
              kImportFileNotFound);
}

TEST(CertificateImport, WritesElevenAttributesInOrder) {
    FakeModule m;
    ASSERT_EQ(ImportCertificateFile(m.functions(), 1, kCertificateFileLimit, corpusFile("rsa_pem.crt"), {},
                                    kContainer),
              kImportDone);
    ASSERT_EQ(m.objects.size(), 1u);
    const auto& o = m.objects.begin()->second;
    // The attributes must appear in exactly this order and count, not merely as a set.
    const std::vector<CK_ATTRIBUTE_TYPE> order{
        CKA_CLASS,  CKA_TOKEN,         CKA_PRIVATE, CKA_LABEL, CKA_CERTIFICATE_TYPE,     CKA_SUBJECT,
        CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE,   CKA_ID,    CKA_VENDOR_CONTAINER_NAME};
    ASSERT_EQ(o.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(o[i].type, order[i]) << i;
    EXPECT_EQ(FakeModule::ulongOf(o, CKA_CLASS), CKO_CERTIFICATE);
    // CKA_CLASS must hold a native CK_ULONG, so its size is checked as well as its value.
    EXPECT_EQ(o[0].value.size(), sizeof(CK_ULONG));
    EXPECT_EQ(o[1].value, std::vector<std::uint8_t>{CK_TRUE});
    EXPECT_EQ(o[2].value, std::vector<std::uint8_t>{CK_FALSE});
    EXPECT_EQ(std::string(o[3].value.begin(), o[3].value.end()), "Import Test One");
    EXPECT_EQ(FakeModule::ulongOf(o, CKA_CERTIFICATE_TYPE), CKC_X_509);
    EXPECT_EQ(o[7].value.at(0), 0x02); // INTEGER with tag and length
    // The import read a PEM file, yet CKA_VALUE must equal the DER bytes held separately in
    // rsa.der.
    EXPECT_EQ(o[8].value, fileBytes(corpusFile("rsa.der")));
    const std::string id(o[9].value.begin(), o[9].value.end());
    // The id starts with a fixed 36-character prefix, is at most 36 + 16 = 52 bytes long and
    // contains no NUL.
    EXPECT_EQ(id.substr(0, 36), "A22BC348-28EF-4AA9-A7CF-4B56651FBC7E");
    EXPECT_LE(id.size(), 52u);
    EXPECT_EQ(id.find('\0'), std::string::npos);
    // The container name is written with its terminating NUL included in the length.
    EXPECT_EQ(std::string(o[10].value.begin(), o[10].value.end()), kContainer + std::string(1, '\0'));
}

TEST(CertificateImport, EveryImportGetsItsOwnId) {
    FakeModule m;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(ImportCertificateFile(m.functions(), 1, kCertificateFileLimit, corpusFile("rsa.der"), {},
                                        kContainer),
                  kImportDone);
    ASSERT_EQ(m.objects.size(), 2u);
    // Two imports of the same file must still get different CKA_ID values.
    EXPECT_NE(FakeModule::find(m.objects.begin()->second, CKA_ID)->value,
              FakeModule::find(m.objects.rbegin()->second, CKA_ID)->value);
}

TEST(CertificateImport, IdsAlwaysCarryTheWholeGuid) {
    // One GUID in 256 starts with a zero byte; cut there, its id would be the bare prefix for every such
    // import. Enough draws to meet many of them.
    std::set<std::string> seen;
    // Each id must be exactly 52 bytes. insert returns false on any repeat, so all 3000 ids must
    // be distinct.
    for (int i = 0; i < 3000; ++i) {
        const auto id = cv5::manager::import::newCertificateId();
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), 36u + 16u);
        EXPECT_TRUE(seen.insert(std::string(id->begin(), id->end())).second);
    }
}

TEST(CertificateImport, CertificateOnTheTokenIsNotWrittenAgain) {
    FakeModule m;
    // The token's certificate list includes the DER of rsa.der, which is the certificate the next
    // file holds.
    const TokenCertificateList onToken{{1, 2, 3}, fileBytes(corpusFile("rsa.der"))};
    // The flag is cleared first, so the check after the call shows that this import set it.
    g_importDuplicate = false;
    EXPECT_EQ(ImportCertificateFile(m.functions(), 1, kCertificateFileLimit, corpusFile("rsa_surrounded.crt"),
                                    onToken, kContainer),
              kImportDone);
    // A certificate that matches one on the token still returns kImportDone, but it sets the
    // duplicate flag and creates nothing.
    EXPECT_TRUE(g_importDuplicate);
    EXPECT_EQ(m.creates, 0);
    EXPECT_EQ(ImportCertificateFile(m.functions(), 1, kCertificateFileLimit, corpusFile("leaf.pem"), onToken,
                                    kContainer),
              kImportDone);
    // A different certificate clears the flag again and is written once.
    EXPECT_FALSE(g_importDuplicate);
    EXPECT_EQ(m.creates, 1);
}

TEST(CertificateImport, ModuleFailuresMapToResults) {
    struct Row {
        CK_RV rv;
        int result;
    };
    // Each row makes the first creation fail with rv and expects the mapped result. Several
    // unrelated codes all fall to kImportGeneralError, while CKR_TEMPLATE_INCONSISTENT, whose
    // PKCS#11 value is 0xD1, comes back unchanged.
    for (Row r :
         {Row{CKR_DEVICE_MEMORY, kImportNoSpace}, Row{CKR_SESSION_HANDLE_INVALID, kImportSessionInvalid},
          Row{CKR_USER_NOT_LOGGED_IN, kImportNotLoggedIn}, Row{CKR_DEVICE_REMOVED, kImportTokenRemoved},
          Row{CKR_FUNCTION_FAILED, kImportGeneralError}, Row{CKR_CANCEL, kImportGeneralError},
          Row{CKR_NEED_TO_CREATE_THREADS, kImportGeneralError}, Row{CKR_TEMPLATE_INCONSISTENT, 0xD1}}) {
        FakeModule m;
        // Each row gets a new FakeModule, so creation number 1 is the only creation in that row.
        m.failCreate(1, r.rv);
        EXPECT_EQ(ImportCertificateFile(m.functions(), 1, kCertificateFileLimit, corpusFile("rsa.der"), {},
                                        kContainer),
                  r.result)
            << r.rv;
        // A failed creation must leave no live object behind.
        EXPECT_TRUE(m.objects.empty());
    }
}

TEST(ImportResultMessage, TextsOfTheCodes) {
    // Each code maps to a message with a numeric key and a text; the texts are compared exactly as
    // stored.
    EXPECT_EQ(importResultMessage(kImportWrongPassword).key, 2106);
    EXPECT_EQ(std::u16string(importResultMessage(kImportNoSpace).text), u"Not enough space!");
    EXPECT_EQ(importResultMessage(kImportNotSupported).key, 2109);
    EXPECT_EQ(std::u16string(importResultMessage(kImportNotSupported).text), u"Not supported certificate!");
    EXPECT_EQ(std::u16string(importResultMessage(kImportKeySize).text),
              u"Not supported 2048-bit RSA key pair!");
    EXPECT_EQ(importResultMessage(kImportSessionInvalid).key, 2113);
    EXPECT_EQ(importResultMessage(kImportNotLoggedIn).key, 2114);
    EXPECT_EQ(std::u16string(importResultMessage(kImportGeneralError).text), u"Unkown error!");
    // A raw module code with no mapping of its own still gets a message key.
    EXPECT_EQ(importResultMessage(0xD1).key, 2115);
}

} // namespace
