// Renders the import dialog to PNG for the documentation when CV5_SCREENSHOT_DIR is set.
#include <gtest/gtest.h>

#include <QDir>
#include <QPixmap>
#include <QPushButton>

#include "manager/certs/import/import_dlg.h"
#include "manager/pages/pin_edit.h"
#include "manager/shell/control_id.h"
#include "manager/shell/fonts.h"

namespace {

void render(const QString& path, const char* name) {
    const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "CV5_SCREENSHOT_DIR not set";
    loadManagerFonts();
    CImportCertDlg::setFileChooserForTesting([&](QWidget*, const QStringList&) { return path; });
    CImportCertDlg d({});
    d.show();
    qobject_cast<QPushButton*>(findByControlId(&d, CImportCertDlg::kBrowseId))->click();
    qobject_cast<CPinEdit*>(findByControlId(&d, CImportCertDlg::kPasswordId))->setText("secret");
    CImportCertDlg::setFileChooserForTesting({});
    QDir().mkpath(dir);
    ASSERT_TRUE(d.grab().save(QDir(dir).filePath(QString::fromLatin1(name) + ".png")));
}

TEST(ImportDialogScreens, KeyPairFile) {
    render("/home/admin/certificates/Import Test.pfx", "import_certificate_pfx");
}

TEST(ImportDialogScreens, CertificateFile) {
    render("/home/admin/certificates/Import Test.cer", "import_certificate_cer");
}

} // namespace
