// The viewer for real certificates and the certificate page for each role, rendered to
// $CV5_SCREENSHOT_DIR when it is set.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>

#include "cert_factory.h"
#include "cert_token_fixture.h"
#include "long_language.h"
#include "manager/certs/cert_export_dlg.h"
#include "manager/certs/cert_manager_page.h"
#include "manager/certs/cert_texts.h"
#include "manager/certs/cert_viewer_dlg.h"
#include "manager/certs/plain_message.h"
#include "manager/shell/language.h"
#include "platform/cert/certcontext.h"
#include "screen_check.h"
#include "ui/fonts.h"
#include "ui/modal_recorder.h"

using namespace cv5::manager;
using namespace cv5::ui;

using cv5::platform::CertContext;

namespace {

// The screens are drawn in the product's face, as the program draws them.
class ManagerFonts : public ::testing::Environment {
public:
    // Runs once before the first test of the binary, so every screenshot below is drawn with the
    // manager's fonts already loaded.
    void SetUp() override { loadManagerFonts(); }
};
// The namespace-scope initializer registers the environment before any test runs; gtest takes
// ownership of the object, and the pointer is kept only so that the call happens.
const auto* const kFonts = ::testing::AddGlobalTestEnvironment(new ManagerFonts);

void save(QWidget& widget, const QString& name) {
    // Pending events are processed first so that layout and paint requests queued by show() or by
    // a tab switch take effect before the widget is captured.
    QApplication::processEvents();
    cv5test::checkScreen(&widget, name);
}

// A root of the system's CA bundle: ISRG Root X1 when present, else the first by name.
std::vector<uint8_t> systemRoot() {
    // Only this one directory is searched, and only entries with the .pem extension count.
    const std::filesystem::path dir = "/etc/ssl/certs";
    std::vector<std::filesystem::path> pems;
    if (std::filesystem::exists(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".pem")
                pems.push_back(e.path());
    // Sorting by path makes the fallback choice repeatable from one machine run to the next.
    std::sort(pems.begin(), pems.end());
    for (const auto& p : pems)
        if (p.filename() == "ISRG_Root_X1.pem")
            pems.insert(pems.begin(), p);
    // With no directory or no .pem files the result is empty, which SystemRoot turns into a skip.
    if (pems.empty())
        return {};
    FILE* f = std::fopen(pems.front().c_str(), "r");
    if (!f)
        return {};
    // Only the first certificate in the chosen file is read.
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!x)
        return {};
    unsigned char* out = nullptr;
    // With *out null, i2d_X509 allocates the buffer itself; a negative length is clamped to zero,
    // so a failed encoding also gives an empty vector.
    const int len = i2d_X509(x, &out);
    std::vector<uint8_t> der(out, out + std::max(len, 0));
    // The buffer came from OpenSSL's allocator, so it is released with OPENSSL_free after its
    // bytes have been copied into der.
    OPENSSL_free(out);
    X509_free(x);
    return der;
}

// Long subject values in Latin with umlauts, Cyrillic and Greek, plus an RSA key and a full set of
// extensions, to test wrapping and field rendering in the viewer and on the page.
cv5test::CertSpec longUtf8Leaf() {
    cv5test::CertSpec spec;
    spec.subject = {{"C", "DE"},
                    {"ST", "Baden-Württemberg"},
                    {"L", "Schwäbisch Gmünd"},
                    {"O", "Überprüfungsgesellschaft für Größenordnungen mbH & Co. KG"},
                    {"OU", "Абонентская служба — Ελληνικό τμήμα"},
                    {"CN", "Überprüfungsbehörde Größenordnung – Владимир Длинноимённый Ζωή"},
                    {"emailAddress", "juergen.mueller@beispiel.example"}};
    spec.issuer = {{"C", "DE"}, {"O", "Corvalin Test CA"}, {"CN", "Corvalin Test Issuing CA 2026"}};
    spec.rsa = true;
    // A four-byte serial lets the hex rendering be checked byte by byte: 0x0ABCDEF1 shows as "0A
    // BC DE F1".
    spec.serial = 0x0ABCDEF1;
    spec.extensions = {
        {"basicConstraints", "critical,CA:FALSE"},
        {"keyUsage", "critical,digitalSignature,keyEncipherment"},
        {"extendedKeyUsage", "clientAuth,emailProtection"},
        {"subjectAltName", "email:juergen.mueller@beispiel.example,DNS:sehr-lange-namen.beispiel.example"},
        {"subjectKeyIdentifier", "hash"},
        {"crlDistributionPoints", "URI:http://crl.beispiel.example/issuing-ca-2026.crl"},
        {"authorityInfoAccess", "OCSP;URI:http://ocsp.beispiel.example/"}};
    return spec;
}

cv5test::CertSpec expiredCert() {
    cv5test::CertSpec spec;
    spec.subject = {{"O", "Old Company Ltd"}, {"CN", "Expired Signing Certificate"}};
    spec.issuer = {{"CN", "Old Company Root"}};
    // Both bounds are Unix seconds and lie wholly in the past, so validityText reports expiry.
    spec.notBefore = 1262304000; // 2010-01-01
    spec.notAfter = 1325376000;  // 2012-01-01
    spec.extensions = {{"keyUsage", "digitalSignature,nonRepudiation"}};
    return spec;
}

// When two rows share a name, the later value wins; operator[] on a missing name in the tests
// yields an empty string rather than an error.
std::map<QString, QString> rowsOf(const CertContext& cert) {
    std::map<QString, QString> rows;
    for (const auto& [name, value] : CCertViewerDlg::detailRows(cert))
        rows[name] = value;
    return rows;
}

// Three captures per certificate: the general tab, the details tab at index 1, and the details tab
// with the Subject field selected.
void renderViewer(const CertContext& cert, const QString& name) {
    CCertViewerDlg dlg(cert);
    dlg.show();
    save(dlg, "cert_viewer_" + name + "_general");
    dlg.tabs()->setCurrentIndex(1);
    save(dlg, "cert_viewer_" + name + "_details");
    // The whole value of the selected field is readable below the list.
    QTreeWidget* fields = dlg.fields();
    // Only top-level rows with the exact text "Subject" are matched; if none exists, nothing is
    // selected and the line-count check below fails.
    for (int i = 0; i < fields->topLevelItemCount(); ++i) {
        if (fields->topLevelItem(i)->text(0) == "Subject") {
            fields->setCurrentItem(fields->topLevelItem(i));
            break;
        }
    }
    // Every subject attribute is expected on its own line, with one '=' per attribute in
    // subjectText: the long leaf's seven attributes give six newlines plus one against seven '='
    // signs.
    EXPECT_EQ(dlg.fieldValue()->toPlainText().count(u'\n') + 1,
              QString::fromStdString(cert.subjectText()).count(u'='))
        << name.toStdString();
    save(dlg, "cert_viewer_" + name + "_subject");
    dlg.close();
}

// The leaf's "Delete Failed" box has the product's message layout, wide enough for its caption.
TEST(PlainMessage, DeleteFailedHasTheMessageLayout) {
    // The dialog is created without a parent, and the unique_ptr deletes it at the end of the
    // test.
    std::unique_ptr<QDialog> dlg(newPlainMessageDialog(nullptr, QString::fromUtf16(kDeleteLeafFailedText),
                                                       QString::fromUtf16(kDeleteLeafFailedCaption)));
    EXPECT_EQ(dlg->windowTitle(), "Error");
    EXPECT_GE(dlg->width(), 300);
    EXPECT_FALSE(dlg->windowIcon().isNull());
    save(*dlg, "message_delete_failed");
}

TEST(CertViewer, SystemRoot) {
    const auto der = systemRoot();
    if (der.empty())
        GTEST_SKIP() << "no system CA bundle";
    auto cert = CertContext::fromDer(der);
    ASSERT_TRUE(cert);
    auto rows = rowsOf(*cert);
    EXPECT_EQ(rows["Version"], "V3");
    // A root is self-signed, so its Issuer and Subject rows must match.
    EXPECT_EQ(rows["Issuer"], rows["Subject"]);
    // Thumbprints are hex byte pairs separated by single spaces: 20 bytes give 20*3-1 = 59
    // characters and 32 bytes give 95.
    EXPECT_EQ(rows["Thumbprint (SHA-1)"].size(), 20u * 3 - 1);
    EXPECT_EQ(rows["Thumbprint (SHA-256)"].size(), 32u * 3 - 1);
    EXPECT_TRUE(rows.count("X509v3 Basic Constraints (critical)"));
    renderViewer(*cert, "root");
}

TEST(CertViewer, LeafWithLongUtf8Subject) {
    auto cert = CertContext::fromDer(cv5test::makeCert(longUtf8Leaf()));
    ASSERT_TRUE(cert);
    auto rows = rowsOf(*cert);
    EXPECT_EQ(rows["Serial number"], "0A BC DE F1");
    EXPECT_EQ(rows["Public key"], "RSA (2048 Bits)");
    EXPECT_EQ(rows["Signature algorithm"], "ecdsa-with-SHA256");
    // The subject is listed in reverse of the spec's order: emailAddress, given last, comes first,
    // and C = DE, given first, ends the value.
    EXPECT_TRUE(rows["Subject"].startsWith(
        "emailAddress = juergen.mueller@beispiel.example\nCN = Überprüfungsbehörde Größenordnung – Владимир"))
        << rows["Subject"].toStdString();
    EXPECT_TRUE(rows["Subject"].endsWith("\nC = DE"));
    EXPECT_EQ(rows["X509v3 Key Usage (critical)"], "Digital Signature, Key Encipherment");
    EXPECT_EQ(rows["X509v3 Extended Key Usage"], "TLS Web Client Authentication, E-mail Protection");
    EXPECT_TRUE(rows.count("X509v3 CRL Distribution Points"));
    EXPECT_TRUE(rows.count("Authority Information Access"));
    EXPECT_TRUE(rows.count("X509v3 Subject Key Identifier"));
    // The spec sets no validity bounds, so makeCert's default window is expected to include the
    // current time.
    EXPECT_EQ(CCertViewerDlg::validityText(*cert), "This certificate is valid now.");
    renderViewer(*cert, "long_utf8");
}

TEST(CertViewer, Expired) {
    auto cert = CertContext::fromDer(cv5test::makeCert(expiredCert()));
    ASSERT_TRUE(cert);
    EXPECT_EQ(CCertViewerDlg::validityText(*cert), "This certificate has expired.");
    renderViewer(*cert, "expired");
}

class CertScreens : public CertTokenFixture {};

TEST_F(CertScreens, PageForEachRoleAndTheExportDialog) {
    // The leaf certificate and a key pair share one ID, the expired certificate has none, and a
    // further key pair stands alone; each role's page is expected to list three top-level entries.
    addCertificate(cv5test::makeCert(longUtf8Leaf()), "ID-LEAF", "6F1C2A3B-9D8E-4F70-A1B2-C3D4E5F60718");
    addKeyPair("ID-LEAF", "6F1C2A3B-9D8E-4F70-A1B2-C3D4E5F60718", true, true);
    addCertificate(cv5test::makeCert(expiredCert()), "ID-OLD", "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    addKeyPair("ID-SIGN", "1F2E3D4C-5B6A-4978-8796-A5B4C3D2E1F0", false, true);
    login();
    // Kept alive across both passes so that message dialogs the pages raise go to the recorder.
    MessageRecorder messages;
    struct Case {
        CertPageRole role;
        const char* name;
    };
    // In English and with the long texts.
    for (bool longTexts : {false, true}) {
        SCOPED_TRACE(longTexts ? "long texts" : "English");
        // Clears whatever table the previous pass loaded, so the English pass starts from the
        // built-in texts.
        resetLanguageTableForTesting();
        if (longTexts) {
            ASSERT_TRUE(cv5test::useLongLanguage());
        }
        for (const Case& c :
             {Case{CertPageRole::EndUser, "end_user"}, Case{CertPageRole::SuperUser, "super_user"},
              Case{CertPageRole::Admin, "admin"}}) {
            CCertManagerPage page(c.role);
            page.show();
            EXPECT_EQ(page.tree()->topLevelItemCount(), 3);
            save(page, cv5test::languageShot(QString("cert_page_") + c.name, longTexts));
        }
        CCertManagerPage page(CertPageRole::Admin);
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        // Searches the whole tree for the localized leaf label; the last match supplies the
        // handle, and with no match it stays CK_INVALID_HANDLE.
        for (QTreeWidgetItem* item :
             page.tree()->findItems(lookup(kLeafCertificate), Qt::MatchExactly | Qt::MatchRecursive))
            handle = CCertManagerPage::itemEntry(item)->handle;
        CCertExportDlg dlg(1, handle);
        // A non-ASCII file name in the path field shows how the dialog displays it in both
        // languages.
        dlg.pathEdit()->setText(QString::fromStdString(tempDir().path().string()) + "/Überprüfung.cer");
        dlg.show();
        save(dlg, cv5test::languageShot("cert_export", longTexts));
    }
    // Reset after the loop so that later tests do not inherit the long-text table.
    resetLanguageTableForTesting();
}

} // namespace
