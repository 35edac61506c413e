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
    for (bool longTexts : {false, true}) {
        SCOPED_TRACE(longTexts ? "long texts" : "English");
        cv5::manager::resetLanguageTableForTesting();
        if (longTexts) {
            ASSERT_TRUE(cv5test::useLongLanguage());
        }
        renderOnce(path, cv5test::languageShot(QString::fromLatin1(name), longTexts));
    }
    cv5::manager::resetLanguageTableForTesting();
}

void renderOnce(const QString& path, const QString& name) {
    loadManagerFonts();
    MessageRecorder recorder;
    recorder.answerFileChoices([&](QWidget*, const QStringList&) { return path; });
    CImportCertDlg d({});
    d.show();
    qobject_cast<QPushButton*>(findByControlId(&d, CImportCertDlg::kBrowseId))->click();
    qobject_cast<CPinEdit*>(findByControlId(&d, CImportCertDlg::kPasswordId))->setText("secret");
    cv5test::checkScreen(&d, name);
}

TEST(ImportDialogScreens, KeyPairFile) {
    render("/home/admin/certificates/Import Test.pfx", "import_certificate_pfx");
}

TEST(ImportDialogScreens, CertificateFile) {
    render("/home/admin/certificates/Import Test.cer", "import_certificate_cer");
}

// The file chooser of Browse over a folder of certificate files in mixed case, first filter selected.
TEST(ImportDialogScreens, FileChooser) {
    loadManagerFonts();
    cv5test::TempDir files;
    for (const char* name : {"Alice.pfx", "BOB.P12", "carol.p12", "root.cer", "chain.p7b", "notes.txt"})
        QFile(QString::fromStdString((files.path() / name).string())).open(QIODevice::WriteOnly);
    QFileDialog chooser;
    chooser.setOption(QFileDialog::DontUseNativeDialog, true);
    CImportCertDlg::configureFileChooser(chooser);
    chooser.setDirectory(QString::fromStdString(files.str()));
    chooser.resize(640, 400);
    chooser.show();
    // The folder is read in the background.
    QDeadlineTimer deadline(30000);
    auto* view = chooser.findChild<QAbstractItemView*>("listView");
    while (view && view->model()->rowCount(view->rootIndex()) < 3 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->model()->rowCount(view->rootIndex()), 3); // the .pfx and .p12 files, any case
    cv5test::saveScreen(&chooser, QStringLiteral("import_certificate_chooser"));
}

} // namespace
