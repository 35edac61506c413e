/*
 * Drives CImportCertDlg against the token set up by ImportTokenFixture. The tests cover the
 * empty-path message, the browse filters and file chooser, showing the password by file extension,
 * focus, field colours, Cancel, OK with each kind of corpus file, the Check pre-check, painting
 * during the import, and failures of the module or session. Message boxes and file choices go to a
 * MessageRecorder instead of the screen, and objects() lists what ended up on the token. SetUp
 * sets the post-import pause to zero and TearDown restores it to 1000.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "corpus.h"
#include "manager/certs/import/import_dlg.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "token_session.h"
#include "ui/control_id.h"
#include "ui/modal_recorder.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;
using namespace cv5::ui;

namespace {

using cv5test::corpusFile;

namespace fs = std::filesystem;

class ImportDialog : public cv5test::ImportTokenFixture {
protected:
    void SetUp() override {
        ImportTokenFixture::SetUp();
        // A zero pause keeps each OK press short; one test sets 300 itself to measure painting.
        CImportCertDlg::setPauseForTesting(0);
        // The flag is cleared so each test can see whether the dialog marked an import as
        // attempted.
        g_importAttempted = false;
    }
    void TearDown() override {
        CImportCertDlg::setPauseForTesting(1000);
        ImportTokenFixture::TearDown();
    }

    template <typename T = QWidget> T* control(CImportCertDlg& d, int id) {
        // Finds a child by its control id and casts it; the result is null when no child has that
        // id or its type is not T.
        return qobject_cast<T*>(findByControlId(&d, id));
    }
    // Types the path (and password) and presses OK.
    void pressOk(CImportCertDlg& d, const QString& path, const QString& password = {}) {
        // Both fields are set, even to empty, so nothing left from an earlier step reaches the
        // import.
        control<CPinEdit>(d, CImportCertDlg::kPathId)->setText(path);
        control<CPinEdit>(d, CImportCertDlg::kPasswordId)->setText(password);
        control<QPushButton>(d, CImportCertDlg::kOkId)->click();
    }
    // A copy of a corpus file under another name, in this test's own folder.
    QString copyAs(const std::string& file, const std::string& name) {
        const fs::path to = tempDir().path() / name;
        // overwrite_existing lets a copy reuse a name already present in the test's folder.
        fs::copy_file(corpusFile(file), to, fs::copy_options::overwrite_existing);
        return QString::fromStdString(to.string());
    }
    static QString corpus(const std::string& file) { return QString::fromStdString(corpusFile(file)); }

    // Captures message boxes and file-chooser requests for the lifetime of the fixture.
    MessageRecorder messages;
};

TEST_F(ImportDialog, EmptyPathAsksForAPathAndStaysOpen) {
    CImportCertDlg d({});
    d.show();
    pressOk(d, {});
    // An empty path gives exactly one message, the dialog stays open, and no import is marked as
    // attempted.
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].kind, 2);
    EXPECT_EQ(messages.messages()[0].key, 2104);
    EXPECT_EQ(messages.messages()[0].displayedText,
              "Please check your certificate path and password whether are valid or not.");
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(g_importAttempted);
}

TEST_F(ImportDialog, BrowseFiltersMatchTheirExtensionsInAnyCase) {
    const QStringList filters = CImportCertDlg::browseFilters();
    ASSERT_EQ(filters.size(), 4);
    EXPECT_TRUE(filters[0].startsWith("PFX Files and P12 Files(*.PFX;*.P12) ("));
    EXPECT_TRUE(filters[1].startsWith("P7B Files(*.P7B) ("));
    EXPECT_TRUE(filters[2].startsWith("X509 Certificate Files(*.CER;*.DER;*.CRT) ("));
    EXPECT_TRUE(filters[3].startsWith("All Certificate Files ("));
    auto matches = [&](int filter, const QString& name) {
        const QString f = filters[filter];
        // The filter labels themselves contain parentheses, as in "(*.PFX;*.P12)". The patterns
        // are therefore taken after the last '(', and chopped(1) removes the closing ')'.
        const QString patterns = f.mid(f.lastIndexOf('(') + 1).chopped(1);
        for (const QString& p : patterns.split(' ')) {
            // The wildcard regex is anchored to the whole name and is case-sensitive by default.
            // Names such as "KEY.P12" or "a.Cer" match only if the filter's own patterns cover
            // that case.
            if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(p)).match(name).hasMatch())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(matches(0, "key.pfx"));
    EXPECT_TRUE(matches(0, "KEY.P12"));
    EXPECT_FALSE(matches(0, "cert.cer"));
    EXPECT_TRUE(matches(1, "bundle.P7B"));
    EXPECT_TRUE(matches(2, "a.Cer"));
    EXPECT_TRUE(matches(2, "a.crt"));
    EXPECT_FALSE(matches(2, "a.pfx"));
    // The all-files filter accepts every certificate and key-pair extension but not .txt.
    for (const char* name : {"a.pfx", "a.p12", "a.p7b", "a.cer", "a.der", "A.CRT"})
        EXPECT_TRUE(matches(3, name)) << name;
    EXPECT_FALSE(matches(3, "a.txt"));
}

TEST_F(ImportDialog, BrowseShowsThePasswordOnlyForKeyPairFiles) {
    struct Row {
        const char* file;
        bool passwordShown;
    };
    for (Row r :
         {Row{"/x/a.cer", false}, Row{"/x/a.DER", false}, Row{"/x/a.crt", false}, Row{"/x/a.p7b", false},
          Row{"/x/a.pfx", true}, Row{"/x/a.P12", true}, Row{"/x/a.txt", true}}) {
        QStringList seenFilters;
        // The callback records the filters it was offered and returns the row's path as if the
        // user had picked it.
        messages.answerFileChoices([&](QWidget*, const QStringList& f) {
            seenFilters = f;
            return QString(r.file);
        });
        CImportCertDlg d({});
        d.show();
        control<QPushButton>(d, CImportCertDlg::kBrowseId)->click();
        // Browse must offer exactly browseFilters() and put the chosen path into the path field.
        EXPECT_EQ(seenFilters, CImportCertDlg::browseFilters());
        EXPECT_EQ(control<CPinEdit>(d, CImportCertDlg::kPathId)->text(), r.file);
        EXPECT_EQ(control(d, CImportCertDlg::kPasswordId)->isVisible(), r.passwordShown) << r.file;
        EXPECT_EQ(control(d, CImportCertDlg::kPasswordLabelId)->isVisible(), r.passwordShown) << r.file;
        // OK stays enabled after browsing, whatever the extension.
        EXPECT_TRUE(control(d, CImportCertDlg::kOkId)->isEnabled());
        // The next key goes to the password, or to OK (Enter must not reopen the chooser).
        EXPECT_EQ(d.focusWidget(),
                  control(d, r.passwordShown ? CImportCertDlg::kPasswordId : CImportCertDlg::kOkId))
            << r.file;
    }
}

// A path typed by hand after browsing: the password field follows what the path names, the focus stays in
// the path, and the key pair file imports with its password.
TEST_F(ImportDialog, TypedPathShowsThePasswordLikeABrowsedOne) {
    // Browsing to a .cer first hides the password, so the loop starts from the hidden state.
    messages.answerFileChoices([](QWidget*, const QStringList&) { return corpus("rsa_der.cer"); });
    CImportCertDlg d({});
    d.show();
    control<QPushButton>(d, CImportCertDlg::kBrowseId)->click();
    auto* path = control<CPinEdit>(d, CImportCertDlg::kPathId);
    auto* password = control<CPinEdit>(d, CImportCertDlg::kPasswordId);
    ASSERT_FALSE(password->isVisible());

    struct Step {
        QString typed;
        bool shown;
    } steps[] = {{"/x/keys.PFX", true}, {"/x/a.crt", false}, {corpus("ossl_default.p12"), true}};
    for (const Step& s : steps) {
        path->setFocus();
        path->clear();
        // keyClicks types one character at a time, so the visibility follows each edit; the checks
        // see the state after the last key.
        QTest::keyClicks(path, s.typed);
        EXPECT_EQ(password->isVisible(), s.shown) << s.typed.toStdString();
        EXPECT_EQ(control(d, CImportCertDlg::kPasswordLabelId)->isVisible(), s.shown);
        // While the user types, focus stays in the path, unlike after browsing, where it moves on
        // to the password or OK.
        EXPECT_EQ(d.focusWidget(), path);
    }
    // The last step left the real ossl_default.p12 in the path, so OK imports it with the password
    // typed here.
    QTest::keyClicks(password, "secret");
    control<QPushButton>(d, CImportCertDlg::kOkId)->click();
    EXPECT_TRUE(messages.messages().empty()) << messages.messages()[0].displayedText.toStdString();
    // A key-pair file leaves three objects on the token, as in the parameterised OK cases.
    EXPECT_EQ(objects().size(), 3u);
}

TEST_F(ImportDialog, BrowseCancelledChangesNothing) {
    // The recorder answers Cancel unless told otherwise.
    CImportCertDlg d({});
    d.show();
    // A path entered before browsing must survive a cancelled chooser.
    control<CPinEdit>(d, CImportCertDlg::kPathId)->setText("/keep/this.cer");
    control<QPushButton>(d, CImportCertDlg::kBrowseId)->click();
    EXPECT_EQ(control<CPinEdit>(d, CImportCertDlg::kPathId)->text(), "/keep/this.cer");
}

TEST_F(ImportDialog, PasswordFieldIsHiddenAndLimited) {
    CImportCertDlg d({});
    auto* pw = control<CPinEdit>(d, CImportCertDlg::kPasswordId);
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(pw->maxLength(), 100);
}

TEST_F(ImportDialog, FieldsAreColouredWhileFocused) {
    CImportCertDlg d({});
    for (int id : {CImportCertDlg::kPathId, CImportCertDlg::kPasswordId}) {
        auto* edit = control<CPinEdit>(d, id);
        EXPECT_EQ(edit->backgroundColour(), kFieldColourIdle);
        // The focus events are sent directly, so the colours change without the dialog being shown
        // or active.
        QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(edit, &in);
        EXPECT_EQ(edit->backgroundColour(), QColor(255, 245, 102)) << id;
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(edit, &out);
        // After focus leaves, the field must be plain white; this is compared to a fixed colour,
        // not to kFieldColourIdle.
        EXPECT_EQ(edit->backgroundColour(), QColor(255, 255, 255)) << id;
    }
}

TEST_F(ImportDialog, CancelClearsTheAttemptMark) {
    // The mark is set beforehand, so the test shows that Cancel clears it and does not just leave
    // it unset.
    g_importAttempted = true;
    CImportCertDlg d({});
    d.show();
    control<QPushButton>(d, CImportCertDlg::kCancelId)->click();
    EXPECT_FALSE(g_importAttempted);
    // Cancel rejects the dialog and writes nothing.
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_TRUE(objects().empty());
}

struct OkCase {
    const char* file;
    const char* rename; // copy under this name first, or null
    const char* password;
    int messageKey;      // 0: no message
    const char* message; // expected text
    std::size_t objects;
};

void PrintTo(const OkCase& c, std::ostream* os) {
    *os << (c.rename ? c.rename : c.file);
}

class ImportDialogOk : public ImportDialog, public ::testing::WithParamInterface<OkCase> {};

TEST_P(ImportDialogOk, ImportsOrReportsAndCloses) {
    const OkCase& c = GetParam();
    // Renamed copies check that extensions in other letter cases (KEYS.PFX, UPPER.CRT,
    // keytool.pfx) are recognised like the originals.
    const QString path = c.rename ? copyAs(c.file, c.rename) : corpus(c.file);
    CImportCertDlg d({});
    d.show();
    pressOk(d, path, QString::fromUtf8(c.password));
    if (c.messageKey == 0) {
        // The streamed text is evaluated only when the expectation fails, which is exactly when a
        // message exists at index 0.
        EXPECT_TRUE(messages.messages().empty()) << messages.messages()[0].displayedText.toStdString();
    } else {
        ASSERT_EQ(messages.messages().size(), 1u);
        EXPECT_EQ(messages.messages()[0].kind, 2);
        EXPECT_EQ(messages.messages()[0].key, c.messageKey);
        EXPECT_EQ(messages.messages()[0].displayedText, QString::fromUtf8(c.message));
    }
    // In every case an OK press that reaches the import marks the attempt, hides the dialog and
    // removes the wait cursor.
    EXPECT_TRUE(g_importAttempted);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr); // the wait cursor is gone again
    EXPECT_EQ(objects().size(), c.objects);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImportDialogOk,
    ::testing::Values(OkCase{"ossl_default.p12", nullptr, "secret", 0, "", 3},
                      OkCase{"ossl_default.p12", "KEYS.PFX", "secret", 0, "", 3},
                      OkCase{"ossl_utf8pw.p12", nullptr, "пароль", 0, "", 3},
                      OkCase{"keytool_default.p12", "keytool.pfx", "secret123", 0, "", 3},
                      OkCase{"rsa_der.cer", nullptr, "", 0, "", 1},
                      OkCase{"rsa_pem.crt", "UPPER.CRT", "", 0, "", 1},
                      OkCase{"ossl_default.p12", nullptr, "wrong", 2106, "Wrong password!", 0},
                      OkCase{"ossl_ec.p12", nullptr, "secret", 2109, "Not supported certificate!", 0},
                      OkCase{"ossl_4096.p12", nullptr, "secret", 2111, "Not supported 2048-bit RSA key pair!",
                             0},
                      OkCase{"der5001.der", nullptr, "", 2109, "Not enough space!", 0},
                      OkCase{"short.der", nullptr, "", 2109, "Not supported certificate!", 0},
                      OkCase{"rsa.p7b", nullptr, "", 0, "", 0},
                      OkCase{"rsa.txt", nullptr, "", 2109, "Not supported certificate!", 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Check reads the file with the typed password and says, in its first line, what stands in the way; the
// token's own RSA range decides the size. Nothing is written, no message box opens, the dialog stays.
TEST_F(ImportDialog, CheckTellsWhatTheFileHoldsAndWritesNothing) {
    // The pre-check reads the token's RSA range through the current slot. The slot is therefore
    // set to 1 here and reset to 0 at the end of the test.
    g_currentSlot = 1;
    const struct {
        const char* file;
        const char* password;
        const char* verdict;
    } cases[] = {
        {"ossl_default.p12", "secret", "The file can be imported."},
        {"ossl_default.p12", "wrong", "The password is wrong."},
        {"ossl_ec.p12", "secret", "The token holds RSA keys only; this key is EC."},
        {"ossl_4096.p12", "secret", "The token takes RSA keys of 512 to 2048 bits; this key has 4096."},
        {"rsa.txt", "", "This is not a PKCS#12 file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CImportCertDlg d({});
        d.show();
        control<CPinEdit>(d, CImportCertDlg::kPathId)->setText(corpus(c.file));
        control<CPinEdit>(d, CImportCertDlg::kPasswordId)->setText(QString::fromUtf8(c.password));
        control<QPushButton>(d, CImportCertDlg::kCheckId)->click();
        auto* shown = control<QLabel>(d, CImportCertDlg::kPrecheckId);
        ASSERT_TRUE(shown);
        EXPECT_TRUE(shown->isVisible());
        // section('\n', 0, 0) takes the text before the first newline, so only the verdict line is
        // compared.
        EXPECT_EQ(shown->text().section('\n', 0, 0).toStdString(), c.verdict);
        EXPECT_TRUE(messages.messages().empty());
        EXPECT_TRUE(d.isVisible());
        EXPECT_TRUE(objects().empty());
        // The password stays for the import that may follow.
        EXPECT_EQ(control<CPinEdit>(d, CImportCertDlg::kPasswordId)->text(), QString::fromUtf8(c.password));
    }
    // Another password makes the lines go; the check leaves the import as it was.
    CImportCertDlg d({});
    d.show();
    control<CPinEdit>(d, CImportCertDlg::kPathId)->setText(corpus("ossl_default.p12"));
    control<CPinEdit>(d, CImportCertDlg::kPasswordId)->setText("wrong");
    control<QPushButton>(d, CImportCertDlg::kCheckId)->click();
    // A shown verdict makes the dialog taller than kHeight. Editing the password hides the verdict
    // and brings the height back to exactly kHeight.
    EXPECT_GT(d.height(), CImportCertDlg::kHeight);
    control<CPinEdit>(d, CImportCertDlg::kPasswordId)->setText("secret");
    EXPECT_FALSE(control<QLabel>(d, CImportCertDlg::kPrecheckId)->isVisible());
    EXPECT_EQ(d.height(), CImportCertDlg::kHeight);
    // A failed check with the wrong password must not block a later import with the right one.
    control<QPushButton>(d, CImportCertDlg::kOkId)->click();
    EXPECT_TRUE(messages.messages().empty());
    EXPECT_EQ(objects().size(), 3u);
    g_currentSlot = 0;
}

// The import and the pause after it let the windows paint: the event loop runs (without user input).
TEST_F(ImportDialog, ImportAndPauseKeepPaintingButTakeNoInput) {
    // With a 300 ms pause and a 20 ms timer, up to 15 ticks fit in the pause alone. Requiring at
    // least 5 proves the event loop ran while leaving room for timer slack.
    CImportCertDlg::setPauseForTesting(300);
    CImportCertDlg d({});
    d.show();
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    pressOk(d, corpus("ossl_default.p12"), "secret");
    EXPECT_GE(ticks, 5); // 300 ms of pause alone
    EXPECT_EQ(objects().size(), 3u);
}

TEST_F(ImportDialog, MissingFileReportsFileNotFound) {
    CImportCertDlg d({});
    d.show();
    // The path points into the test's own temporary folder, where nothing of that name was
    // created.
    pressOk(d, QString::fromStdString((tempDir().path() / "absent.pfx").string()), "x");
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].displayedText, "File not found!");
}

// The token is full at the certificate and refuses, twice, to give back the key written before it: the user
// hears that an object stayed, not that the token is full.
TEST_F(ImportDialog, ObjectLeftByTheRollbackIsToldToTheUser) {
    // The third creation fails with CKR_DEVICE_MEMORY and the next two C_DestroyObject calls fail.
    // The test expects exactly one object to remain on the token.
    failCreateAfter(2, CKR_DEVICE_MEMORY);
    setFault("C_DestroyObject", CKR_DEVICE_ERROR, 2);
    CImportCertDlg d({});
    d.show();
    ::testing::internal::CaptureStderr();
    pressOk(d, corpus("ossl_default.p12"), "secret");
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].kind, 2);
    EXPECT_EQ(messages.messages()[0].key, 2117);
    EXPECT_EQ(
        messages.messages()[0].displayedText,
        "The import failed, and an object it had written could not be removed from the token. Delete it "
        "on the certificate page.");
    // The object the rollback could not remove is still on the token.
    EXPECT_EQ(objects().size(), 1u);
    EXPECT_TRUE(g_importAttempted) << "the certificate page shows what stayed";
}

TEST_F(ImportDialog, CertificateAlreadyOnTheTokenSaysSoAndCloses) {
    {
        // The first dialog lives in its own block, so it is destroyed before the second dialog is
        // built.
        CImportCertDlg first({});
        first.show();
        pressOk(first, corpus("rsa_der.cer"));
    }
    g_importAttempted = false;
    // certificateValues() gives the second dialog what is now on the token, which lets it
    // recognise rsa_surrounded.crt as the same certificate.
    CImportCertDlg d(certificateValues());
    d.show();
    pressOk(d, corpus("rsa_surrounded.crt"));
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].key, 2116);
    EXPECT_EQ(messages.messages()[0].displayedText, "Certificate exist.");
    EXPECT_TRUE(g_importAttempted);
    EXPECT_FALSE(d.isVisible());
    // Still one object: the duplicate is reported with its own message, marks the attempt and is
    // not written again.
    EXPECT_EQ(objects().size(), 1u);
}

TEST_F(ImportDialog, KeyPairAlreadyOnTheTokenClosesWithoutAttempt) {
    {
        CImportCertDlg first({});
        first.show();
        pressOk(first, corpus("ossl_default.p12"), "secret");
    }
    g_importAttempted = false;
    CImportCertDlg d(certificateValues());
    d.show();
    // Importing ossl_legacy.p12 after ossl_default.p12 closes the dialog with the
    // path-and-password message, marks no attempt and leaves the three earlier objects.
    pressOk(d, corpus("ossl_legacy.p12"), "secret");
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].key, 2104);
    EXPECT_EQ(messages.messages()[0].displayedText,
              "Please check your certificate path and password whether are valid or not");
    EXPECT_FALSE(g_importAttempted);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(objects().size(), 3u);
}

TEST_F(ImportDialog, LostLoginSessionClosesWithoutMessage) {
    // The login session is replaced by a handle other than the session the fixture opened.
    g_loginSession = session() + 1000;
    CImportCertDlg d({});
    d.show();
    pressOk(d, corpus("ossl_default.p12"), "secret");
    EXPECT_TRUE(messages.messages().empty());
    EXPECT_FALSE(g_importAttempted);
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(objects().empty());
}

TEST_F(ImportDialog, WithoutTheModuleTheDialogStaysOpen) {
    // With the module unbound, OK shows no message, marks no attempt and leaves the dialog open.
    CTokenModule::instance().unbind();
    CImportCertDlg d({});
    d.show();
    pressOk(d, corpus("rsa_der.cer"));
    EXPECT_TRUE(messages.messages().empty());
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(g_importAttempted);
}

TEST_F(ImportDialog, PasswordIsNotKeptAfterTheImport) {
    CImportCertDlg d({});
    d.show();
    pressOk(d, corpus("ossl_default.p12"), "secret");
    // After a successful import the password field is emptied.
    EXPECT_TRUE(control<CPinEdit>(d, CImportCertDlg::kPasswordId)->text().isEmpty());
}

} // namespace
