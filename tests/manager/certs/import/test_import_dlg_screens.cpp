// The import dialog: no text cut off; its pictures for the documentation when CV5_SCREENSHOT_DIR is set.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPixmap>
#include <QPushButton>

#include <QLabel>
#include <cstdio>
#include <openssl/pkcs12.h>

#include "cert_factory.h"
#include "long_language.h"
#include "manager/certs/import/import_dlg.h"
#include "screen_check.h"
#include "temp_dir.h"
#include "ui/control_id.h"
#include "ui/fonts.h"
#include "ui/modal_recorder.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;
using namespace cv5::ui;

namespace {

void renderOnce(const QString& path, const QString& name);

// In English, then with the long texts.
void render(const QString& path, const char* name) {
    // Each pass resets the language table first, so the English pass gets the default texts even
    // if an earlier test left the long-text table in place. The reset after the loop leaves the
    // default table for the tests that follow.
    for (bool longTexts : {false, true}) {
        SCOPED_TRACE(longTexts ? "long texts" : "English");
        cv5::manager::resetLanguageTableForTesting();
        if (longTexts) {
            // If the long language cannot be loaded, the assertion ends render at once, so no
            // long-text picture is checked for this name.
            ASSERT_TRUE(cv5test::useLongLanguage());
        }
        // languageShot gets both the base name and the flag, so each language pass is checked
        // under its own derived name.
        renderOnce(path, cv5test::languageShot(QString::fromLatin1(name), longTexts));
    }
    cv5::manager::resetLanguageTableForTesting();
}

// The recorder hands path back as if the user had picked it in the file chooser, so clicking
// Browse fills the dialog with that path and no real chooser opens.
void renderOnce(const QString& path, const QString& name) {
    // The fonts are loaded before the dialog is built and shown, so the picture and the cut-off
    // check are made with them.
    loadManagerFonts();
    // The recorder lives until the function returns, so it is still answering when Browse is
    // clicked below. Its lambda captures path by reference, which stays valid for that whole time.
    MessageRecorder recorder;
    recorder.answerFileChoices([&](QWidget*, const QStringList&) { return path; });
    CImportCertDlg d({});
    // The dialog is shown before checkScreen so that it is checked as a laid-out, visible window.
    d.show();
    // Browse starts the file choice that the recorder answers with path.
    qobject_cast<QPushButton*>(findByControlId(&d, CImportCertDlg::kBrowseId))->click();
    // The password field is filled so that the picture shows it with a value.
    qobject_cast<CPinEdit*>(findByControlId(&d, CImportCertDlg::kPasswordId))->setText("secret");
    cv5test::checkScreen(&d, name);
}

// This test and the next differ only in the extension of the chosen path and in the picture name.
TEST(ImportDialogScreens, KeyPairFile) {
    render("/home/admin/certificates/Import Test.pfx", "import_certificate_pfx");
}

TEST(ImportDialogScreens, CertificateFile) {
    render("/home/admin/certificates/Import Test.cer", "import_certificate_cer");
}

// The pre-check of a key pair file: its verdict and what it holds, below the buttons.
TEST(ImportDialogScreens, PrecheckShown) {
    // A real key pair file is built on disk here because the pre-check has to open it. The
    // 2048-bit key is what makes the expected "RSA, 2048 bits" text below.
    cv5test::TempDir dir;
    auto key = cv5test::makeKey(2048);
    cv5test::CertSpec spec;
    spec.subject = {{"CN", "Alice Example"}, {"O", "Example Org"}};
    auto cert = cv5test::makeX509(spec, key.get());
    // The file is protected with the same "secret" that is typed into the dialog later.
    // PKCS12_create uses AES-256-CBC for both the key and the certificates, 2048 encryption
    // iterations and 2048 MAC iterations.
    PKCS12* p12 = PKCS12_create("secret", "Alice", key.get(), cert.get(), nullptr, NID_aes_256_cbc,
                                NID_aes_256_cbc, 2048, 2048, 0);
    ASSERT_TRUE(p12);
    const std::string file = dir.str() + "/Alice.pfx";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
    // Only the file on disk is needed from here on, so the in-memory structure is freed.
    PKCS12_free(p12);
    // This loop runs the same two language passes as render, with the extra Check click and the
    // checks on the verdict label.
    for (bool longTexts : {false, true}) {
        SCOPED_TRACE(longTexts ? "long texts" : "English");
        cv5::manager::resetLanguageTableForTesting();
        if (longTexts) {
            ASSERT_TRUE(cv5test::useLongLanguage());
        }
        loadManagerFonts();
        MessageRecorder recorder;
        recorder.answerFileChoices(
            [&](QWidget*, const QStringList&) { return QString::fromStdString(file); });
        CImportCertDlg d({});
        d.show();
        qobject_cast<QPushButton*>(findByControlId(&d, CImportCertDlg::kBrowseId))->click();
        qobject_cast<CPinEdit*>(findByControlId(&d, CImportCertDlg::kPasswordId))->setText("secret");
        // Check runs after the password is set, because the file can only be opened with "secret".
        qobject_cast<QPushButton*>(findByControlId(&d, CImportCertDlg::kCheckId))->click();
        auto* shown = qobject_cast<QLabel*>(findByControlId(&d, CImportCertDlg::kPrecheckId));
        ASSERT_TRUE(shown && shown->isVisible());
        // The text is compared only in English, because the long-text table replaces the dialog's
        // strings.
        if (!longTexts) {
            EXPECT_TRUE(shown->text().startsWith("The file can be imported.\nKey: RSA, 2048 bits"))
                << shown->text().toStdString();
        }
        // The verdict appears in the label and no message box is recorded, including when the long
        // texts are shown.
        EXPECT_TRUE(recorder.messages().empty());
        cv5test::checkScreen(&d,
                             cv5test::languageShot(QStringLiteral("import_certificate_precheck"), longTexts));
    }
    cv5::manager::resetLanguageTableForTesting();
}

// The file chooser of Browse over a folder of certificate files in mixed case, first filter selected.
TEST(ImportDialogScreens, FileChooser) {
    // Fonts are loaded before the chooser is built so its picture uses the manager's fonts.
    loadManagerFonts();
    cv5test::TempDir files;
    // Six files are created and only three end in .pfx or .p12 in any letter case: Alice.pfx,
    // BOB.P12 and carol.p12.
    for (const char* name : {"Alice.pfx", "BOB.P12", "carol.p12", "root.cer", "chain.p7b", "notes.txt"})
        QFile(QString::fromStdString((files.path() / name).string())).open(QIODevice::WriteOnly);
    QFileDialog chooser;
    // The Qt dialog is used instead of the platform one so that its child "listView" can be found
    // and the window captured.
    chooser.setOption(QFileDialog::DontUseNativeDialog, true);
    // configureFileChooser sets up the chooser as Browse would. The row count below depends on its
    // first filter being selected.
    CImportCertDlg::configureFileChooser(chooser);
    chooser.setDirectory(QString::fromStdString(files.str()));
    chooser.resize(640, 400);
    chooser.show();
    // The folder is read in the background.
    QDeadlineTimer deadline(30000);
    auto* view = chooser.findChild<QAbstractItemView*>("listView");
    // Events are processed in 50 ms slices until at least three rows appear or 30 s pass. If the
    // view is missing, the loop ends at once and the assertion below reports it.
    while (view && view->model()->rowCount(view->rootIndex()) < 3 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->model()->rowCount(view->rootIndex()), 3); // the .pfx and .p12 files, any case
    cv5test::saveScreen(&chooser, QStringLiteral("import_certificate_chooser"));
}

} // namespace
