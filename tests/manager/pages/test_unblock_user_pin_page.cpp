// Unblock User PIN page against the virtual token.
#include "page_fixture.h"

#include "manager/pages/unblock_user_pin_page.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;

using namespace pagetest;

namespace {

class UnblockUserPinPageTest : public PageFixture {
protected:
    CUnblockUserPinPage* page = nullptr;
    void SetUp() override {
        PageFixture::SetUp();
        // An assertion failing in the base set-up only returns from that set-up. Without this
        // check, a page would be opened on a broken fixture.
        if (HasFatalFailure())
            return;
        page = open<CUnblockUserPinPage>();
    }
    void fill(const QString& soPin, const QString& newPin, const QString& confirm) {
        type(page->field(0), soPin);
        type(page->field(1), newPin);
        type(page->field(2), confirm);
    }
    void ok() { QTest::mouseClick(page->okButton(), Qt::LeftButton); }
    // One try is left, so one wrong login uses it up. The real user PIN is then refused as locked,
    // which proves the block before the page is used.
    void blockUserPin() {
        setTries("--user-tries", 1);
        ASSERT_NE(login(CKU_USER, "00000000"), CKR_OK);
        ASSERT_EQ(login(CKU_USER, kUserPin), CKR_PIN_LOCKED);
    }
};

TEST_F(UnblockUserPinPageTest, SetsANewUserPinOnABlockedToken) {
    blockUserPin();
    // Marked as logged in beforehand, so the test can show that a successful unblock clears it.
    g_userLoggedIn = true;
    fill(kSoPin, "fresh123", "fresh123");
    ok();
    ASSERT_EQ(keys(), std::vector<int>{1722});
    EXPECT_EQ(messages()[0].kind, 0);
    EXPECT_EQ(messages()[0].displayedText, "Unblock User PIN successfully");
    EXPECT_FALSE(g_userLoggedIn);
    // Page 10 is the one the main window shows as its start page after a success.
    EXPECT_EQ(requested(), std::vector<int>{10});
    EXPECT_EQ(login(CKU_USER, "fresh123"), CKR_OK);
}

// The login page refuses a PIN with such a letter: setting it would lock the user out again.
TEST_F(UnblockUserPinPageTest, NewPinTheLoginPageRefusesIsNotSet) {
    blockUserPin();
    // The PIN is built from UTF-8 bytes, so it holds a character the login page refuses. The page
    // must catch this before it calls the token.
    const QString pin = QString::fromUtf8("m\xC3\xBCller12");
    fill(kSoPin, pin, pin);
    ok();
    ASSERT_EQ(keys(), std::vector<int>{9106});
    EXPECT_TRUE(page->field(1)->text().isEmpty());
    EXPECT_TRUE(page->field(1)->hasFocus());
    EXPECT_TRUE(page->isVisible());
    // Still locked with the old PIN, which shows the token was never changed.
    EXPECT_EQ(login(CKU_USER, kUserPin), CKR_PIN_LOCKED);
}

TEST_F(UnblockUserPinPageTest, SessionFailureShowsBothTextsAndGoesHome) {
    // Opening the session fails, so two messages appear under the same key: first the session
    // text, then the unblock failure. After that the start page is requested.
    setFault("C_OpenSession", 0x30);
    fill(kSoPin, "abcdefgh", "abcdefgh");
    ok();
    ASSERT_EQ(keys(), (std::vector<int>{1723, 1723}));
    EXPECT_EQ(messages()[0].displayedText, "Establish session failed");
    EXPECT_EQ(messages()[1].displayedText, "Unblock User PIN failed");
    EXPECT_EQ(requested(), std::vector<int>{10});
}

// Each result from C_InitPIN is paired with the key of the single message it shows. Every case
// keeps the page open and empties the new PIN field for another try.
TEST_F(UnblockUserPinPageTest, RefusedInitPinKeepsThePageOpen) {
    struct Case {
        CK_RV rv;
        int key;
    } cases[] = {{CKR_PIN_INCORRECT, 8017}, {CKR_PIN_LOCKED, 8016}, {CKR_DEVICE_ERROR, 1723}};
    for (const auto& c : cases) {
        // Cleared on each round, so keys() holds only this round's message.
        recorder_->clear();
        setFault("C_InitPIN", c.rv);
        fill(kSoPin, "abcdefgh", "abcdefgh");
        ok();
        EXPECT_EQ(keys(), std::vector<int>{c.key});
        EXPECT_TRUE(page->field(1)->text().isEmpty());
        EXPECT_TRUE(page->field(1)->hasFocus());
        EXPECT_TRUE(page->isVisible());
    }
    EXPECT_TRUE(requested().empty());
    // None of the refused calls changed the user PIN, so the old one still logs in.
    EXPECT_EQ(login(CKU_USER, kUserPin), CKR_OK);
}

} // namespace
