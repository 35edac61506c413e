// Login page against the virtual token.
#include "page_fixture.h"

#include "modal_wait.h"

#include "manager/pages/change_user_pin_page.h"
#include "manager/pages/login_dlg.h"
#include "qt_wait.h"
#include "ui/pin_edit.h"

#include <QLabel>

using namespace cv5::manager;

using namespace pagetest;

namespace {

// Fixture that opens the login page after the base setup.
class LoginDlgTest : public PageFixture {
protected:
    CLoginDlg* page = nullptr;
    void SetUp() override {
        PageFixture::SetUp();
        if (HasFatalFailure())
            return;
        page = open<CLoginDlg>();
    }
    void loginWith(const QString& pin) {
        type(page->pinField(), pin);
        QTest::mouseClick(page->loginButton(), Qt::LeftButton);
    }
    // Asks the token about the session kept in g_loginSession; true only when the query succeeds
    // and the session is a read-write user session.
    static bool sessionLoggedIn() {
        CK_SESSION_INFO info{};
        if (CTokenModule::instance().functionList()->C_GetSessionInfo(g_loginSession, &info) != CKR_OK)
            return false;
        return info.state == CKS_RW_USER_FUNCTIONS;
    }
};

TEST_F(LoginDlgTest, LoginNeedsEightCharacters) {
    // Seven characters leave Login disabled.
    type(page->pinField(), "1234567");
    EXPECT_FALSE(page->loginButton()->isEnabled());
    // Enter reaches the handler, which does nothing with a short PIN.
    QTest::keyClick(page->pinField(), Qt::Key_Return);
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(g_userLoggedIn);
    EXPECT_EQ(g_loginSession, 0u);
    // Thirteen typed, twelve kept, and Login becomes enabled.
    type(page->pinField(), "1234567890123");
    EXPECT_EQ(page->pinField()->text(), "123456789012");
    EXPECT_TRUE(page->loginButton()->isEnabled());
}

TEST_F(LoginDlgTest, LoginLeavesALoggedInSessionAndAsksForTheCertificates) {
    type(page->pinField(), kUserPin);
    // The keypad Enter key also submits.
    QTest::keyClick(page->pinField(), Qt::Key_Enter);
    EXPECT_TRUE(messages().empty());
    // Success shows no message, sets g_userLoggedIn, keeps a non-zero logged-in session and asks
    // for page 5; the login page is then deleted.
    EXPECT_TRUE(g_userLoggedIn);
    EXPECT_NE(g_loginSession, 0u);
    EXPECT_TRUE(sessionLoggedIn());
    EXPECT_EQ(requested(), std::vector<int>{5});
    ASSERT_TRUE(waitUntil([&] { return page_.isNull(); }, 10000));
}

TEST_F(LoginDlgTest, AlreadyLoggedInCountsAsSuccess) {
    // With C_Login returning CKR_USER_ALREADY_LOGGED_IN, even the wrong PIN "00000000" counts as a
    // login.
    setFault("C_Login", CKR_USER_ALREADY_LOGGED_IN);
    loginWith("00000000");
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(g_userLoggedIn);
    EXPECT_EQ(requested(), std::vector<int>{5});
}

TEST_F(LoginDlgTest, NonAsciiPinOpensNoSession) {
    // The non-ASCII PIN is refused with 9106 before any session opens, so g_loginSession stays
    // zero.
    loginWith(QString::fromUtf8("1234567\xC3\xA9"));
    EXPECT_EQ(keys(), std::vector<int>{9106});
    EXPECT_EQ(g_loginSession, 0u);
}

TEST_F(LoginDlgTest, WrongPinCountsDownToLastChanceAndBlock) {
    // With three user tries, each wrong PIN shows one message and updates the label: 5035 at two
    // left, 5034 with the last-chance warning at one, then 5023 at zero, also on a further
    // attempt.
    setTries("--user-tries", 3);
    const QString blocked = "Your User PIN has been blocked! Please contact Technical Support.";
    struct Step {
        int key;
        QString shown;
        QString tries; // the label after the message
    } steps[] = {
        {5035, "Invalid User PIN!Please check your input and try again.", "Tries left: 2"},
        {5034, lastChanceWarning(), "Tries left: 1"},
        {5023, blocked, "Tries left: 0"},
        {5023, blocked, "Tries left: 0"},
    };
    for (const auto& step : steps) {
        recorder_->clear();
        loginWith("00000000");
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0].key, step.key);
        EXPECT_EQ(messages()[0].displayedText, step.shown);
        // After each failure the field is emptied and holds the focus.
        EXPECT_TRUE(page->pinField()->text().isEmpty());
        EXPECT_TRUE(page->pinField()->hasFocus());
        EXPECT_FALSE(g_userLoggedIn);
        EXPECT_EQ(page->triesLabel()->text(), step.tries);
    }
    // Once blocked, even the right PIN is refused.
    recorder_->clear();
    loginWith(kUserPin);
    EXPECT_EQ(keys(), std::vector<int>{5023});
    EXPECT_TRUE(requested().empty());
}

TEST_F(LoginDlgTest, TriesAreShownBeforeTheFirstAttempt) {
    // The label shows the count userTries() reports, before any attempt.
    ASSERT_GT(userTries(), 0);
    EXPECT_TRUE(page->pinField()->text().isEmpty());
    EXPECT_TRUE(page->triesLabel()->isVisible());
    EXPECT_EQ(page->triesLabel()->text(), QStringLiteral("Tries left: %1").arg(userTries()));
}

TEST_F(LoginDlgTest, UnreadableTriesRecordShowsNothing) {
    // With "aux2" failing, a wrong PIN brings no message and no login.
    setFault("aux2", CKR_FUNCTION_FAILED);
    loginWith("00000000");
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(g_userLoggedIn);
}

TEST_F(LoginDlgTest, UnknownTriesShowNoCount) {
    setFault("aux2", CKR_FUNCTION_FAILED, 100);
    loginWith("00000000");
    // Neither the count read before the failure nor an empty label remains.
    EXPECT_FALSE(page->triesLabel()->isVisible());
    // A page opened while the fault is still set also hides the label.
    auto* fresh = open<CLoginDlg>();
    EXPECT_FALSE(fresh->triesLabel()->isVisible());
}

TEST_F(LoginDlgTest, SessionFailureAndPulledTokenSayTheTokenWasRemoved) {
    // A session that fails to open with 0x30 is reported with 5038 and the text about a removed
    // token.
    setFault("C_OpenSession", 0x30);
    loginWith(kUserPin);
    ASSERT_EQ(keys(), std::vector<int>{5038});
    EXPECT_EQ(messages()[0].displayedText, "Token has been removed");

    recorder_->clear();
    // A pulled token gives the same key; the page stays visible and nobody is logged in.
    remove(1);
    loginWith(kUserPin);
    ASSERT_EQ(keys(), std::vector<int>{5038});
    EXPECT_FALSE(g_userLoggedIn);
    EXPECT_TRUE(page->isVisible());
}

TEST_F(LoginDlgTest, PinChangeMakesTheCertificateEntryAskAgain) {
    loginWith(kUserPin);
    ASSERT_TRUE(g_userLoggedIn);
    ASSERT_TRUE(waitUntil([&] { return page_.isNull(); }, 10000));

    // Changing the PIN after the login ends it, as key 1522 and the cleared flag show.
    auto* change = open<CChangeUserPinPage>();
    type(change->field(0), kUserPin);
    type(change->field(1), "abcdefgh");
    type(change->field(2), "abcdefgh");
    QTest::mouseClick(change->okButton(), Qt::LeftButton);
    ASSERT_EQ(keys(), std::vector<int>{1522});
    EXPECT_FALSE(g_userLoggedIn);

    // The certificate entry now runs the login again; answer it with the new PIN.
    bool answered = false;
    // Registered before ensureLoggedIn, which raises the login dialog as a modal and returns only
    // once it closes; the handler types the new PIN into it.
    whenModalOpens([&](QWidget* modal) {
        auto* dlg = qobject_cast<CLoginDlg*>(modal);
        ASSERT_NE(dlg, nullptr);
        answered = true;
        type(dlg->pinField(), "abcdefgh");
        QTest::mouseClick(dlg->loginButton(), Qt::LeftButton);
    });
    EXPECT_TRUE(ensureLoggedIn(nullptr));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(sessionLoggedIn());
    // Logged in: no dialog this time.
    EXPECT_TRUE(ensureLoggedIn(nullptr));
}

TEST_F(LoginDlgTest, CancelAsksForTheStartPage) {
    // Cancel asks for page 10.
    QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(requested(), std::vector<int>{10});
}

} // namespace
