// Change User PIN page against the virtual token.
#include "page_fixture.h"

#include "manager/pages/change_user_pin_page.h"
#include "qt_wait.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;
using namespace cv5::ui;

using namespace pagetest;

namespace {

// Fixture that opens a Change User PIN page; field(0), field(1) and field(2) are the current, new
// and confirm fields that fill types into in that order.
class ChangeUserPinPageTest : public PageFixture {
protected:
    CChangeUserPinPage* page = nullptr;
    void SetUp() override {
        PageFixture::SetUp();
        if (HasFatalFailure())
            return;
        page = open<CChangeUserPinPage>();
    }
    void fill(const QString& current, const QString& newPin, const QString& confirm) {
        type(page->field(0), current);
        type(page->field(1), newPin);
        type(page->field(2), confirm);
    }
};

struct OkCase {
    const char* current;
    const char* newPin;
    const char* confirm;
    bool enabled;
};

// OK needs at least eight characters in every field and a confirm as long as the new PIN;
// twelve-character PINs are accepted.
TEST_F(ChangeUserPinPageTest, OkNeedsEightCharactersEverywhereAndEqualNewLengths) {
    const OkCase cases[] = {
        {"12345678", "abcdefgh", "abcdefgh", true},
        {"1234567", "abcdefgh", "abcdefgh", false},
        {"12345678", "abcdefg", "abcdefg", false},
        {"12345678", "abcdefgh", "abcdefghi", false},
        {"12345678", "abcdefgh", "zzzzzzzz", true}, // content is compared only at OK
        {"123456789012", "abcdefghijkl", "abcdefghijkl", true},
    };
    // All cases reuse one page, so type must replace each field's text: otherwise "zzzzzzzz" after
    // "abcdefghi" could not enable OK.
    for (const auto& c : cases) {
        fill(c.current, c.newPin, c.confirm);
        EXPECT_EQ(page->okButton()->isEnabled(), c.enabled)
            << c.current << " " << c.newPin << " " << c.confirm;
        // okEnabled() must agree with the button's state.
        EXPECT_EQ(page->okEnabled(), c.enabled);
    }
}

// Thirteen characters are typed and each field keeps twelve, shown masked.
TEST_F(ChangeUserPinPageTest, FieldsTakeTwelveCharactersAtMost) {
    for (int i = 0; i < 3; ++i) {
        type(page->field(i), "1234567890123");
        EXPECT_EQ(page->field(i)->text(), "123456789012");
        EXPECT_EQ(page->field(i)->echoMode(), QLineEdit::Password);
    }
}

TEST_F(ChangeUserPinPageTest, ChangesThePinAndEndsTheLogin) {
    // Marked as logged in beforehand so the test can see a successful change end the login.
    g_userLoggedIn = true;
    fill(kUserPin, "abcdefgh", "abcdefgh");
    QTest::mouseClick(page->okButton(), Qt::LeftButton);

    ASSERT_EQ(messages().size(), 1u);
    // One message of kind 0 with key 1522; the trailing blank is part of its text.
    EXPECT_EQ(messages()[0].kind, 0);
    EXPECT_EQ(messages()[0].key, 1522);
    EXPECT_EQ(messages()[0].displayedText, "User PIN has been saved! ");
    EXPECT_FALSE(g_userLoggedIn);
    // Success asks for page 10, the page Cancel also asks for, and the page itself is deleted
    // afterwards.
    EXPECT_EQ(requested(), std::vector<int>{10});
    ASSERT_TRUE(waitUntil([&] { return page_.isNull(); }, 10000));
    // The token now accepts the new PIN for a user login.
    EXPECT_EQ(login(CKU_USER, "abcdefgh"), CKR_OK);
}

TEST_F(ChangeUserPinPageTest, NonAsciiInAnyFieldIsRefusedBeforeTheToken) {
    // The user tries are read before and compared after: refused input never reaches the token, so
    // no try is used.
    const int tries = userTries();
    const QString bad = QString::fromUtf8("abcdefg\xC3\xA9");
    // The bad value goes once into new and confirm, once into current.
    struct Case {
        QString current, newPin, confirm;
    } cases[] = {{"00000000", bad, bad}, {bad, "abcdefgh", "abcdefgh"}};
    for (const auto& c : cases) {
        // Clearing the recorder per case leaves keys() with only this case's messages.
        recorder_->clear();
        fill(c.current, c.newPin, c.confirm);
        QTest::mouseClick(page->okButton(), Qt::LeftButton);
        EXPECT_EQ(keys(), std::vector<int>{9106});
    }
    EXPECT_EQ(userTries(), tries);
}

TEST_F(ChangeUserPinPageTest, SessionFailureReturnsToTheStartPage) {
    // With opening a session failing with 0x30, messages 5038 and then 1523 follow, the page is
    // hidden, page 10 is requested and the old PIN still logs in, so nothing changed.
    setFault("C_OpenSession", 0x30);
    fill(kUserPin, "abcdefgh", "abcdefgh");
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0].key, 5038);
    EXPECT_EQ(messages()[0].displayedText, "Establish session failed");
    EXPECT_EQ(messages()[1].key, 1523);
    EXPECT_FALSE(page->isVisible());
    EXPECT_EQ(requested(), std::vector<int>{10});
    EXPECT_EQ(login(CKU_USER, kUserPin), CKR_OK);
}

TEST_F(ChangeUserPinPageTest, TokenPulledWhileThePageIsOpen) {
    // A token pulled after the page opened gives the same two messages and the same return as a
    // failed session.
    remove(1);
    fill(kUserPin, "abcdefgh", "abcdefgh");
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0].key, 5038);
    EXPECT_EQ(messages()[1].key, 1523);
    EXPECT_FALSE(page->isVisible());
    EXPECT_EQ(requested(), std::vector<int>{10});
}

TEST_F(ChangeUserPinPageTest, CancelAsksForTheStartPage) {
    QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(requested(), std::vector<int>{10});
    EXPECT_TRUE(messages().empty());
}

TEST_F(ChangeUserPinPageTest, FocusColoursAndKeyCycle) {
    CPinEdit* first = page->field(0);
    // The first field takes the focus when the page opens and is the only one coloured as focused.
    ASSERT_TRUE(waitUntil([&] { return first->hasFocus(); }, 10000));
    EXPECT_EQ(first->backgroundColour(), kFieldColourFocused);
    EXPECT_EQ(page->field(1)->backgroundColour(), kFieldColourIdle);

    // OK is skipped while disabled.
    QWidget* expected[] = {page->field(1), page->field(2), page->cancelButton(), page->field(0)};
    // Down moves through the fields and Cancel and wraps to the first field.
    for (QWidget* w : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        EXPECT_EQ(QApplication::focusWidget(), w);
    }
    EXPECT_EQ(page->field(1)->backgroundColour(), kFieldColourIdle);
    // Once every field is valid OK is enabled, so Tab from Cancel reaches it and Up leads back to
    // Cancel.
    fill(kUserPin, "abcdefgh", "abcdefgh");
    page->cancelButton()->setFocus();
    QTest::keyClick(page->cancelButton(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), page->okButton());
    QTest::keyClick(page->okButton(), Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), page->cancelButton());
}

} // namespace
