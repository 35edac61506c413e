// Change Token Name page against the virtual token.
#include "page_fixture.h"

#include <QLabel>

#include "manager/pages/change_token_name_page.h"
#include "qt_wait.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;

using namespace pagetest;

namespace {

// Fixture that opens a Change Token Name page for each test once the base fixture is set up; if
// the base setup fails fatally, SetUp returns with page still null and gtest skips the test body.
class ChangeTokenNamePageTest : public PageFixture {
protected:
    CChangeTokenNamePage* page = nullptr;
    void SetUp() override {
        PageFixture::SetUp();
        if (HasFatalFailure())
            return;
        page = open<CChangeTokenNamePage>();
    }
    // Clicks OK with the mouse, so the click acts only while the button is enabled.
    void ok() { QTest::mouseClick(page->okButton(), Qt::LeftButton); }
};

// The label is shown with its padding, kLabel followed by blanks up to 32 characters, so a
// 10-character kLabel gains 22 spaces; with the name field empty, OK starts disabled.
TEST_F(ChangeTokenNamePageTest, ShowsTheLabelWithItsBlanks) {
    QString expected = QString::fromLatin1(kLabel);
    expected += QString(32 - expected.size(), ' ');
    EXPECT_EQ(page->currentNameLabel()->text(), expected);
    EXPECT_FALSE(page->okButton()->isEnabled());
}

TEST_F(ChangeTokenNamePageTest, RenamesAndShowsTheNewNameAtOnce) {
    // Enumerates first so the slot manager holds slot 1 and its cached label can be checked after
    // the rename.
    ASSERT_TRUE(CSlotManager::instance().enumerate());
    const QString name(32, 'R'); // the longest name fills the label
    // Thirty-three characters are typed and the field keeps 32, dropping the trailing "S".
    type(page->nameField(), name + "S");
    EXPECT_EQ(page->nameField()->text(), name);
    EXPECT_TRUE(page->okButton()->isEnabled());
    ok();
    // keys() lists the recorded message keys in order; exactly one, 1822, must appear.
    ASSERT_EQ(keys(), std::vector<int>{1822});
    EXPECT_EQ(messages()[0].displayedText, "Changed token name success!");
    EXPECT_EQ(page->currentNameLabel()->text(), name);
    EXPECT_FALSE(page->okButton()->isEnabled());
    EXPECT_TRUE(page->isVisible());
    // Both the token and the slot manager's cached label carry the new name.
    EXPECT_EQ(tokenLabel(), std::string(32, 'R'));
    EXPECT_EQ(CSlotManager::instance().find(1)->label, std::string(32, 'R')); // the tree's cached label

    type(page->nameField(), "Short");
    EXPECT_TRUE(page->okButton()->isEnabled());
    ok();
    // The token stores the name padded with blanks to 32 bytes: "Short" is 5 bytes, so 27 spaces
    // follow.
    EXPECT_EQ(tokenLabel(), "Short" + std::string(27, ' '));
}

// A non-ASCII name is refused with key 9106 before anything is written, so the label still begins
// with kLabel.
TEST_F(ChangeTokenNamePageTest, NonAsciiNameIsRefused) {
    type(page->nameField(), QString::fromUtf8("Caf\xC3\xA9"));
    ok();
    EXPECT_EQ(keys(), std::vector<int>{9106});
    EXPECT_EQ(tokenLabel().substr(0, strlen(kLabel)), kLabel);
}

// Labels are UTF-8 when written by this manager or by PKCS#11 tools; older ones are ANSI text.
TEST_F(ChangeTokenNamePageTest, ShowsUtf8LabelsAsUtf8AndOthersAsAnsi) {
    // Each case pairs raw label bytes with the UTF-8 text the page must show; the second is not
    // valid UTF-8, is read as ANSI and shows the same text as the first.
    struct Case {
        const char* bytes;
        const char* shown; // UTF-8
    } cases[] = {
        {"Z\xC3\xBCrich", "Z\xC3\xBCrich"},
        {"Z\xFCrich", "Z\xC3\xBCrich"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        CV5_AUX_FUNCTION_LIST* aux = g_auxTable;
        // Writes the bytes straight to the token through the auxiliary function table, not through
        // the page.
        ASSERT_EQ(aux->setTokenLabel(1, 1, nullptr, 0, c.bytes), CKR_OK);
        // The page is deleted and opened again so it reads the label just written.
        delete page;
        page = open<CChangeTokenNamePage>();
        // trimmed() drops the padding blanks; the raw bytes are streamed to name a failing case.
        EXPECT_EQ(page->currentNameLabel()->text().trimmed(), QString::fromUtf8(c.shown)) << c.bytes;
    }
}

// With the real message dialog: once it is gone the name field has the keyboard again.
TEST_F(ChangeTokenNamePageTest, FocusReturnsToTheNameAfterInvalidInput) {
    // Resetting the recorder lets the real message dialog appear instead of a recorded message.
    recorder_.reset();
    // The auto-dismiss setting is present only around the click, so just the dialog it raises
    // closes itself after 50 ms.
    qputenv("CV5_AUTO_DISMISS_MS", "50");
    type(page->nameField(), QString::fromUtf8("Z\xC3\xBCrich"));
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    qunsetenv("CV5_AUTO_DISMISS_MS");
    // At once: left to itself the platform hands the keyboard back only much later, if at all.
    ASSERT_TRUE(waitUntil([&] { return page->isActiveWindow(); }, 3000));
    ASSERT_TRUE(waitUntil(
        [&] { return QApplication::focusWidget() == static_cast<QWidget*>(page->nameField()); }, 3000));
}

TEST_F(ChangeTokenNamePageTest, RefusedRenameReportsAndStays) {
    // With the "aux1" call failing, the page reports 1823, keeps OK enabled, stays visible and
    // asks for no other page.
    setFault("aux1", CKR_FUNCTION_FAILED);
    type(page->nameField(), "Other");
    ok();
    EXPECT_EQ(keys(), std::vector<int>{1823});
    EXPECT_EQ(messages()[0].displayedText, "Change token failed");
    EXPECT_TRUE(page->okButton()->isEnabled());
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(requested().empty());
}

TEST_F(ChangeTokenNamePageTest, WithoutATokenTheLabelStaysEmpty) {
    // With slot 1's token removed, a page opened afterwards has no label to show and a rename
    // attempt reports 1823.
    remove(1);
    auto* other = open<CChangeTokenNamePage>();
    EXPECT_TRUE(other->currentNameLabel()->text().isEmpty());
    type(other->nameField(), "Other");
    QTest::mouseClick(other->okButton(), Qt::LeftButton);
    EXPECT_EQ(keys(), std::vector<int>{1823});
    delete page;
}

} // namespace
