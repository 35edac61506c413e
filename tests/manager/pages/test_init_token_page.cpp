// Initialize Token page against the virtual token.
#include "page_fixture.h"

#include <cstring>

#include "manager/pages/init_token_page.h"
#include "qt_wait.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;

using namespace pagetest;

namespace {

// Fixture that opens an Initialize Token page; fill types SO PIN, new PIN, confirm and name in
// that order.
class InitTokenPageTest : public PageFixture {
protected:
    CInitTokenPage* page = nullptr;
    void SetUp() override {
        PageFixture::SetUp();
        if (HasFatalFailure())
            return;
        page = open<CInitTokenPage>();
    }
    void fill(const QString& soPin, const QString& newPin, const QString& confirm, const QString& name) {
        type(page->soPinField(), soPin);
        type(page->newPinField(), newPin);
        type(page->confirmField(), confirm);
        type(page->nameField(), name);
    }
    void ok() { QTest::mouseClick(page->okButton(), Qt::LeftButton); }
};

// OK needs an SO PIN and new PIN of at least eight characters, a confirm of the same length and a
// non-empty name; "8765432" has only seven characters.
TEST_F(InitTokenPageTest, OkNeedsPinsOfEightAndAName) {
    struct Case {
        const char *so, *newPin, *confirm, *name;
        bool enabled;
    } cases[] = {
        {kSoPin, "abcdefgh", "abcdefgh", "N", true},     {kSoPin, "abcdefgh", "abcdefgh", "", false},
        {"8765432", "abcdefgh", "abcdefgh", "N", false}, {kSoPin, "abcdefg", "abcdefg", "N", false},
        {kSoPin, "abcdefgh", "abcdefghi", "N", false},
    };
    for (const auto& c : cases) {
        fill(c.so, c.newPin, c.confirm, c.name);
        EXPECT_EQ(page->okButton()->isEnabled(), c.enabled) << c.so << " " << c.newPin << " " << c.name;
    }
    // Of 33 characters the name field keeps 32 and shows them in clear; the SO PIN field keeps
    // twelve of thirteen.
    type(page->nameField(), QString(33, 'x'));
    EXPECT_EQ(page->nameField()->text().size(), 32);
    EXPECT_NE(page->nameField()->echoMode(), QLineEdit::Password);
    type(page->soPinField(), "1234567890123");
    EXPECT_EQ(page->soPinField()->text().size(), 12);
}

// Each case pairs a typed name with the 32 bytes the token must hold: "A" gains 31 blanks, 32 'Z'
// fill the label with none.
TEST_F(InitTokenPageTest, InitialisesTokenLabelAndUserPin) {
    struct Case {
        QString name;
        std::string field;
    } cases[] = {
        {"A", "A" + std::string(31, ' ')},
        {QString(32, 'Z'), std::string(32, 'Z')},
    };
    // Enumerates so slot 1 has a cached label to compare with.
    ASSERT_TRUE(CSlotManager::instance().enumerate());
    for (const auto& c : cases) {
        recorder_->clear();
        requested_.clear();
        // Marked logged in so the test can see initialisation end the login.
        g_userLoggedIn = true;
        // A fresh page per case, since after success the page is deleted, as the wait at the end
        // of the loop checks.
        page = open<CInitTokenPage>();
        fill(kSoPin, "userpin1", "userpin1", c.name);
        ok();
        ASSERT_EQ(keys(), std::vector<int>{1410});
        EXPECT_EQ(messages()[0].displayedText, "Initialize token successfully.");
        EXPECT_FALSE(g_userLoggedIn);
        EXPECT_EQ(requested(), std::vector<int>{10});
        EXPECT_EQ(tokenLabel(), c.field);
        // The cached label (the certificate tree's name for key pairs without a certificate) follows.
        EXPECT_EQ(CSlotManager::instance().find(1)->label, c.name.toStdString());
        // The new user PIN logs in after initialisation.
        EXPECT_EQ(login(CKU_USER, "userpin1"), CKR_OK);
        ASSERT_TRUE(waitUntil([&] { return page_.isNull(); }, 10000));
    }
}

// The token keeps 32 bytes of UTF-8: what can be typed is what the token stores.
TEST_F(InitTokenPageTest, NameIsLimitedByItsLabelBytes) {
    // Each ü takes two label bytes, so a character that would pass 32 bytes is dropped: 16 ü are
    // 32 bytes and a seventeenth is refused; 31 'a' plus ü would be 33; 30 'a' plus ü are exactly
    // 32, so the "b" is dropped.
    const QString u = QString::fromUtf8("\xC3\xBC"); // two bytes in the label
    struct Case {
        QString typed, kept;
    } cases[] = {
        {QString(16, u[0]) + u, QString(16, u[0])},
        {QString(31, 'a') + u, QString(31, 'a')},
        {QString(30, 'a') + u + "b", QString(30, 'a') + u},
    };
    for (const auto& c : cases) {
        type(page->nameField(), c.typed);
        EXPECT_EQ(page->nameField()->text(), c.kept) << c.typed.toStdString();
    }

    // 8 + 12 * 2 bytes: fills the label exactly, nothing cut.
    fill(kSoPin, "userpin1", "userpin1", QString::fromUtf8("Z\xC3\xBCrich ") + QString(12, u[0]));
    ok();
    ASSERT_EQ(keys(), std::vector<int>{1410});
    // Built byte by byte; no padding follows because the name fills all 32 bytes.
    std::string label = "Z\xC3\xBCrich ";
    for (int i = 0; i < 12; ++i)
        label += "\xC3\xBC";
    EXPECT_EQ(tokenLabel(), label);
}

// The name goes through the ANSI code page: a character of it keeps its own UTF-8 form on the token.
TEST_F(InitTokenPageTest, NameKeepsItsAnsiCharacters) {
    ASSERT_TRUE(CSlotManager::instance().enumerate());
    const std::string typed = "Pr\xC3\xBC"
                              "f\xE2\x82\xAC Token"; // "Prüf€ Token", 13 bytes
    fill(kSoPin, "userpin1", "userpin1", QString::fromUtf8(typed));
    ok();
    ASSERT_EQ(keys(), std::vector<int>{1410});
    // 13 bytes of name followed by 19 blanks make up the 32-byte label.
    EXPECT_EQ(tokenLabel(), typed + std::string(32 - typed.size(), ' '));
    // The euro sign takes three bytes: ten of them fill 30 of the 32.
    type(page->nameField(), QString(11, QChar(0x20AC)));
    // An eleventh euro sign would need 33 bytes, so the field keeps ten.
    EXPECT_EQ(page->nameField()->text(), QString(10, QChar(0x20AC)));
}

// What a later page would refuse, or the token would store as another character, is refused at once and
// the token stays as it was.
TEST_F(InitTokenPageTest, RefusedInputLeavesTheTokenAlone) {
    // Each case names why the input is refused, the new PIN and name to type, a member pointer to
    // the field that must get the focus, and whether the new PIN field is emptied.
    struct Case {
        const char* why;
        QString newPin, name;
        CPinEdit* (CInitTokenPage::*focused)() const;
        bool newPinEmptied;
    } cases[] = {
        {"user PIN the login page refuses", QString::fromUtf8("p\xC3\xA4sswort"), "Name",
         &CInitTokenPage::newPinField, true},
        {"name outside the code page", "userpin1",
         QString::fromUtf8("\xC5\x81\xC3\xB3"
                           "d\xC5\xBA"),
         &CInitTokenPage::nameField, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        recorder_->clear();
        // The same value goes into new PIN and confirm, so only the refused character can stop the
        // page.
        fill(kSoPin, c.newPin, c.newPin, c.name);
        ok();
        ASSERT_EQ(keys(), std::vector<int>{9106});
        EXPECT_EQ(messages()[0].displayedText, "Invalid keyboard input! Only english character is allow.");
        // Calls the case's member pointer to get the field that must hold the focus.
        EXPECT_TRUE((page->*c.focused)()->hasFocus());
        EXPECT_EQ(page->newPinField()->text().isEmpty(), c.newPinEmptied);
        // The label still starts with kLabel and the old user PIN still logs in: the token was not
        // initialised.
        EXPECT_EQ(tokenLabel().substr(0, strlen(kLabel)), kLabel);
        EXPECT_EQ(login(CKU_USER, kUserPin), CKR_OK);
        EXPECT_TRUE(page->isVisible());
    }
}

// Same-length PINs that differ pass the enable check but are refused at OK with 5036; the new PIN
// is emptied and focused and the label is kept.
TEST_F(InitTokenPageTest, MismatchEmptiesTheNewPin) {
    fill(kSoPin, "abcdefgh", "abcdefgX", "Name");
    ok();
    EXPECT_EQ(keys(), std::vector<int>{5036});
    EXPECT_TRUE(page->newPinField()->text().isEmpty());
    EXPECT_TRUE(page->newPinField()->hasFocus());
    EXPECT_EQ(tokenLabel().substr(0, strlen(kLabel)), kLabel);
}

TEST_F(InitTokenPageTest, WrongSoPinCountsDownWithTheInitialiseWarning) {
    // With three SO PIN tries, three wrong attempts give 8017, 8034 and 8016 in that order.
    setTries("--so-tries", 3);
    const int expected[] = {8017, 8034, 8016};
    for (int key : expected) {
        recorder_->clear();
        // Reset before each attempt so a value seen afterwards was set by that attempt.
        g_lastChanceMark = 0;
        fill("00000000", "abcdefgh", "abcdefgh", "Name");
        ok();
        ASSERT_EQ(keys(), std::vector<int>{key});
        // Each wrong attempt empties the SO PIN field and puts the focus back on it.
        EXPECT_TRUE(page->soPinField()->text().isEmpty());
        EXPECT_TRUE(page->soPinField()->hasFocus());
        if (key == 8034) {
            // The mark 3 leaves the text as given: the page's own wording.
            EXPECT_EQ(g_lastChanceMark, 3);
            EXPECT_EQ(messages()[0].displayedText, "Invalid SO PIN! Please check your input and try "
                                                   "again.\r\nWARNING: This is your last chance! "
                                                   "CV5 Token will be blocked if invalid SO PIN enter!");
        }
    }
    // The page stays and asks for no other page throughout.
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(requested().empty());
}

// Each case makes one call fail: C_OpenSession or C_InitPIN failing reports 1409 and asks for page
// 10, while C_Login failing reports 8017, empties the SO PIN and keeps the page.
TEST_F(InitTokenPageTest, FailuresAfterTheTokenWasInitialised) {
    struct Case {
        const char* function;
        CK_RV rv;
        std::vector<int> keys;
        bool home;
    } cases[] = {
        {"C_OpenSession", 0x30, {1409}, true},
        {"C_InitPIN", CKR_FUNCTION_FAILED, {1409}, true},
        {"C_Login", CKR_PIN_INCORRECT, {8017}, false},
    };
    for (const auto& c : cases) {
        recorder_->clear();
        requested_.clear();
        // A fresh page and fresh records for each case.
        page = open<CInitTokenPage>();
        setFault(c.function, c.rv);
        fill(kSoPin, "abcdefgh", "abcdefgh", "Name");
        ok();
        EXPECT_EQ(keys(), c.keys) << c.function;
        EXPECT_EQ(requested().empty(), !c.home) << c.function;
        if (!c.home) {
            EXPECT_TRUE(page->soPinField()->text().isEmpty());
            EXPECT_TRUE(page->isVisible());
        }
        // Faults are cleared so the next case fails only in its own function.
        clearFaults();
    }
}

} // namespace
