// Change SO PIN page against the virtual token.
#include "page_fixture.h"

#include "manager/pages/change_so_pin_page.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;

using namespace pagetest;

namespace {

// Each test opens the Change SO PIN page as a window of its own on the fixture's token in slot 1.
class ChangeSoPinPageTest : public PageFixture {
protected:
    CChangeSoPinPage* page = nullptr;
    void SetUp() override {
        PageFixture::SetUp();
        if (HasFatalFailure())
            return;
        page = open<CChangeSoPinPage>();
    }
    // Field 0 takes the current SO PIN, field 1 the new one and field 2 its confirmation.
    void fill(const QString& oldPin, const QString& newPin, const QString& confirm) {
        type(page->field(0), oldPin);
        type(page->field(1), newPin);
        type(page->field(2), confirm);
    }
    void ok() { QTest::mouseClick(page->okButton(), Qt::LeftButton); }
};

TEST_F(ChangeSoPinPageTest, ChangesTheSoPinOnTheTokenSlot) {
    // Starting from slot 2 with the user logged in shows that a successful change switches back to
    // slot 1 and logs the user out.
    g_currentSlot = 2; // the page acts on the token's slot
    g_userLoggedIn = true;
    fill(kSoPin, "newSOpin12", "newSOpin12");
    ok();
    ASSERT_EQ(keys(), std::vector<int>{1622});
    EXPECT_EQ(messages()[0].displayedText, "Changed SO PIN sucessfully!");
    EXPECT_EQ(g_currentSlot, 1u);
    EXPECT_FALSE(g_userLoggedIn);
    EXPECT_EQ(requested(), std::vector<int>{10});
    EXPECT_EQ(login(CKU_SO, "newSOpin12"), CKR_OK);
}

TEST_F(ChangeSoPinPageTest, NonAsciiGoesToTheToken) {
    // No character check on this page: the narrowed bytes are the new SO PIN.
    const QString pin = QString::fromUtf8("abcdefg\xC3\xA9");
    fill(kSoPin, pin, pin);
    ok();
    EXPECT_EQ(keys(), std::vector<int>{1622});
    EXPECT_EQ(login(CKU_SO, "abcdefg\xC3\xA9"), CKR_OK);
}

TEST_F(ChangeSoPinPageTest, LastTryShowsTheSoWarningText) {
    // Lowering the SO retry counter to 2 before a wrong old PIN brings up the last-chance form of
    // the SO message.
    setTries("--so-tries", 2);
    fill("00000000", "abcdefgh", "abcdefgh");
    ok();
    ASSERT_EQ(keys(), std::vector<int>{8034});
    EXPECT_EQ(
        messages()[0].displayedText,
        "Invalid SO PIN! Please check your input and try again.\r\nWARNING: This is your last chance! Token "
        "will be blocked if invalid SO PIN enter!");
}

TEST_F(ChangeSoPinPageTest, UnreadableTriesRecordShowsNothingAndLeavesThePage) {
    // With this fault the page shows no message, keeps the typed old PIN and stays visible.
    setFault("aux2", CKR_FUNCTION_FAILED);
    fill("00000000", "abcdefgh", "abcdefgh");
    ok();
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(page->field(0)->text(), "00000000");
    EXPECT_TRUE(page->isVisible());
}

TEST_F(ChangeSoPinPageTest, SessionFailureReportsTheChangeAndGoesHome) {
    // A failed session gives the same message and page request as a refused change, and the old SO
    // PIN still logs in.
    setFault("C_OpenSession", 0x30);
    fill(kSoPin, "abcdefgh", "abcdefgh");
    ok();
    EXPECT_EQ(keys(), std::vector<int>{1623});
    EXPECT_EQ(requested(), std::vector<int>{10});
    EXPECT_EQ(login(CKU_SO, kSoPin), CKR_OK);
}

TEST_F(ChangeSoPinPageTest, RefusedChangeReportsTheChangeAndGoesHome) {
    setFault("C_SetPIN", CKR_FUNCTION_FAILED);
    fill(kSoPin, "abcdefgh", "abcdefgh");
    ok();
    EXPECT_EQ(keys(), std::vector<int>{1623});
    EXPECT_EQ(requested(), std::vector<int>{10});
}

} // namespace
