/*
 * Drives the certificate export dialog against a token that holds one certificate. The fixture
 * creates the certificate, logs in, finds the certificate's handle through the object catalogue
 * and keeps the temporary directory as a QString. Each test types a path and presses OK, then
 * checks the single recorded message and the bytes on disk. Success writes the exact DER. Bad
 * paths keep the dialog open with a warning. Write failures leave an existing file untouched. A
 * failed read from the token shows nothing, and Cancel forgets the typed path.
 */
#include "manager/certs/cert_export_dlg.h"

#include <QLineEdit>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>

#include "cert_factory.h"
#include "cert_token_fixture.h"
#include "manager/token/object_catalogue.h"
#include "ui/modal_recorder.h"

using namespace cv5::manager;
using namespace cv5::ui;

namespace fs = std::filesystem;

namespace {

class CertExport : public CertTokenFixture {
protected:
    void SetUp() override {
        CertTokenFixture::SetUp();
        cv5test::CertSpec spec;
        spec.subject = {{"CN", "Export Me"}};
        der_ = cv5test::makeCert(spec);
        addCertificate(der_, "E", "CE");
        login();
        CSlotRecord* record = CSlotManager::instance().find(1);
        ASSERT_TRUE(record && EnumerateObjects(*record));
        // The last certificate entry wins; with only the one certificate added here, that is the
        // one to export.
        for (const auto& entry : record->objects)
            if (entry.objectClass == CKO_CERTIFICATE)
                handle_ = entry.handle;
        ASSERT_NE(handle_, CK_INVALID_HANDLE);
        dir_ = QString::fromStdString(tempDir().path().string());
    }

    // Types the path, presses OK; true when the dialog closed.
    bool exportTo(CCertExportDlg& dlg, const QString& path) {
        dlg.pathEdit()->setText(path);
        dlg.onOk();
        return dlg.result() == QDialog::Accepted;
    }

    std::vector<uint8_t> der_;
    CK_OBJECT_HANDLE handle_ = CK_INVALID_HANDLE;
    QString dir_;
    MessageRecorder messages;
};

TEST_F(CertExport, WritesTheExactDerWhateverTheExtension) {
    // The extension does not change the output, so ".pem" still receives DER, and the non-ASCII
    // name checks that the path is encoded correctly.
    for (const QString name : {"/token.cer", "/token.pem", "/Zertifikat für Jürgen.txt"}) {
        CCertExportDlg dlg(1, handle_);
        messages.clear();
        EXPECT_TRUE(exportTo(dlg, dir_ + name));
        ASSERT_EQ(messages.messages().size(), 1u);
        EXPECT_EQ(messages.messages()[0].kind, 0);
        EXPECT_EQ(messages.messages()[0].displayedText, "Export Certificate successfully.");
        EXPECT_EQ(readFile((dir_ + name).toStdString()), der_);
    }
}

TEST_F(CertExport, PathMessagesKeepTheDialogOpen) {
    struct Case {
        QString path;
        QString text;
    };
    // Four rejected paths: an empty one, a relative path with a directory part, a bare file name
    // (reported as a missing directory) and a directory that does not exist.
    for (const Case& c :
         {Case{"", "Please enter path of certificate export."}, Case{"a/b", "Please enter a file name"},
          Case{"token.cer", "Directory doest not exist!"},
          Case{dir_ + "/missing/token.cer", "Directory doest not exist!"}}) {
        SCOPED_TRACE(c.path.toStdString());
        CCertExportDlg dlg(1, handle_);
        messages.clear();
        EXPECT_FALSE(exportTo(dlg, c.path));
        ASSERT_EQ(messages.messages().size(), 1u);
        EXPECT_EQ(messages.messages()[0].kind, 2);
        EXPECT_EQ(messages.messages()[0].displayedText, c.text);
    }
}

TEST_F(CertExport, UnwritableTargetShowsAnErrorAndKeepsTheExistingFile) {
    const std::string existing = (tempDir().path() / "keep.cer").string();
    { std::ofstream(existing, std::ios::binary) << "old content"; }
    // A 16-byte RLIMIT_FSIZE makes the write fail partway. SIGXFSZ is ignored so the write returns
    // an error instead of the default action ending the test process.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 16; // smaller than any certificate
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CCertExportDlg dlg(1, handle_);
    const bool closed = exportTo(dlg, QString::fromStdString(existing));
    // The limit and the handler are restored right after the attempt, before any assertion can
    // return early, so later tests write normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(closed);
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].kind, 2);
    EXPECT_EQ(messages.messages()[0].key, 9104);
    const auto kept = readFile(existing);
    // The earlier content must survive the failed write, so the target is not left truncated.
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old content");

    // A folder in the file's place cannot be replaced either.
    fs::create_directory(tempDir().path() / "folder.cer");
    messages.clear();
    // The same dialog is reused because the failed OK left it open.
    EXPECT_FALSE(exportTo(dlg, dir_ + "/folder.cer"));
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].key, 9104);
    EXPECT_TRUE(fs::is_directory(tempDir().path() / "folder.cer"));
}

TEST_F(CertExport, UnreadableValueStaysOpenWithoutMessage) {
    // With C_GetAttributeValue faulted, the value cannot be read: the dialog neither closes nor
    // reports anything, and no file appears.
    setFault("C_GetAttributeValue", 0x30);
    CCertExportDlg dlg(1, handle_);
    EXPECT_FALSE(exportTo(dlg, dir_ + "/token.cer"));
    EXPECT_TRUE(messages.messages().empty());
    EXPECT_FALSE(fs::exists(tempDir().path() / "token.cer"));
}

TEST_F(CertExport, CancelForgetsThePath) {
    CCertExportDlg dlg(1, handle_);
    dlg.pathEdit()->setText(dir_ + "/token.cer");
    dlg.onCancel();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // Cancel also empties exportPath, so a caller that reads it after a rejection gets nothing.
    EXPECT_TRUE(dlg.exportPath().isEmpty());
    EXPECT_FALSE(fs::exists(tempDir().path() / "token.cer"));
}

} // namespace
