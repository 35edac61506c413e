// What the three PIN pages (change user PIN, change SO PIN, unblock user PIN) share, one table over the
// pages: the new/confirm mismatch and the countdown of the tries of the PIN in the first field. What only
// one page does is tested in that page's own file.
#include "page_fixture.h"

#include <string>
#include <type_traits>
#include <vector>

#include "manager/pages/change_so_pin_page.h"
#include "manager/pages/change_user_pin_page.h"
#include "manager/pages/unblock_user_pin_page.h"
#include "ui/pin_edit.h"

#include <QLabel>

using namespace cv5::manager;

using namespace pagetest;

namespace {

struct CountdownStep {
    int key;
    QString shown;
};

const QString kSoPinInvalid = "Invalid SO PIN! Please check your input and try again!";
const QString kSoPinLastTry = "Invalid SO PIN! Please check your input and try again.\r\nWARNING: This is "
                              "your last chance! Token will be blocked if invalid SO PIN enter!";
const QString kSoPinBlocked = "Your SO PIN has been blocked! Please contact token vendor!";

// The first field holds the PIN that is counted: the user PIN on its own change page, the SO PIN on the
// other two. Three tries: two wrong ones lead to the last chance, the third blocks, the fourth finds it
// blocked.
template <class Page> struct PinPageTraits;

template <> struct PinPageTraits<CChangeUserPinPage> {
    static constexpr int kMismatchKey = 5036;
    static constexpr bool kMismatchFocusesNewPin = false; // the field is emptied only
    static constexpr bool kWrongPinDisablesOk = true;
    static constexpr const char* kTriesOption = "--user-tries";
    static constexpr CK_USER_TYPE kCountedUser = CKU_USER;
    static const char* countedPin() { return kUserPin; }
    static std::vector<CountdownStep> countdown() {
        const QString blocked = "Your User PIN has been blocked! Please contact Technical Support.";
        return {{5035, "Invalid User PIN!Please check your input and try again."},
                {5034, lastChanceWarning()}, // one try left: the dialog's own warning
                {5023, blocked},
                {5023, blocked}}; // locked stays locked
    }
};

template <> struct PinPageTraits<CChangeSoPinPage> {
    static constexpr int kMismatchKey = 8036;
    static constexpr bool kMismatchFocusesNewPin = true;
    // The buttons are enabled after the field is emptied; OK still does nothing until the fields are full.
    static constexpr bool kWrongPinDisablesOk = false;
    static constexpr const char* kTriesOption = "--so-tries";
    static constexpr CK_USER_TYPE kCountedUser = CKU_SO;
    static const char* countedPin() { return kSoPin; }
    // The SO warning is shown as given, without the user PIN's last-chance mark.
    static std::vector<CountdownStep> countdown() {
        return {{8017, kSoPinInvalid}, {8034, kSoPinLastTry}, {8016, kSoPinBlocked}, {8016, kSoPinBlocked}};
    }
};

template <> struct PinPageTraits<CUnblockUserPinPage> {
    static constexpr int kMismatchKey = 5036; // the new PIN is the user's
    static constexpr bool kMismatchFocusesNewPin = true;
    static constexpr bool kWrongPinDisablesOk = true;
    static constexpr const char* kTriesOption = "--so-tries";
    static constexpr CK_USER_TYPE kCountedUser = CKU_SO;
    static const char* countedPin() { return kSoPin; }
    static std::vector<CountdownStep> countdown() { return PinPageTraits<CChangeSoPinPage>::countdown(); }
};

template <class Page> class PinPages : public PageFixture {
protected:
    using Traits = PinPageTraits<Page>;
    Page* page = nullptr;
    void SetUp() override {
        PageFixture::SetUp();
        if (HasFatalFailure())
            return;
        page = this->template open<Page>();
    }
    void fill(const QString& first, const QString& newPin, const QString& confirm) {
        type(page->field(0), first);
        type(page->field(1), newPin);
        type(page->field(2), confirm);
    }
    void ok() { QTest::mouseClick(page->okButton(), Qt::LeftButton); }
    static int countedTries() { return Traits::kCountedUser == CKU_USER ? userTries() : soTries(); }
};

using Pages = ::testing::Types<CChangeUserPinPage, CChangeSoPinPage, CUnblockUserPinPage>;

class PageNames {
public:
    template <class Page> static std::string GetName(int) {
        if (std::is_same_v<Page, CChangeUserPinPage>)
            return "ChangeUserPin";
        if (std::is_same_v<Page, CChangeSoPinPage>)
            return "ChangeSoPin";
        return "UnblockUserPin";
    }
};

TYPED_TEST_SUITE(PinPages, Pages, PageNames);

// A wrong PIN in the first field shows that the mismatch is found before the token is asked.
TYPED_TEST(PinPages, MismatchEmptiesAndFocusesTheNewPinAndCallsNothing) {
    using Traits = typename TestFixture::Traits;
    const int tries = this->countedTries();
    this->fill("00000000", "abcdefgh", "abcdefgX");
    this->ok();
    ASSERT_EQ(this->keys(), std::vector<int>{Traits::kMismatchKey});
    EXPECT_EQ(this->messages()[0].kind, 2);
    EXPECT_TRUE(this->page->field(1)->text().isEmpty());
    if constexpr (Traits::kMismatchFocusesNewPin) {
        EXPECT_TRUE(this->page->field(1)->hasFocus());
    }
    EXPECT_EQ(this->page->field(0)->text(), "00000000");
    EXPECT_EQ(this->countedTries(), tries);
    EXPECT_TRUE(this->requested().empty());
}

TYPED_TEST(PinPages, WrongPinCountsDownToLastChanceAndBlock) {
    using Traits = typename TestFixture::Traits;
    this->setTries(Traits::kTriesOption, 3);
    for (const CountdownStep& step : Traits::countdown()) {
        SCOPED_TRACE(step.key);
        this->recorder_->clear();
        this->fill("00000000", "abcdefgh", "abcdefgh");
        this->ok();
        ASSERT_EQ(this->keys(), std::vector<int>{step.key});
        EXPECT_EQ(this->messages()[0].displayedText, step.shown);
        EXPECT_TRUE(this->page->field(0)->text().isEmpty());
        EXPECT_TRUE(this->page->field(0)->hasFocus());
        if constexpr (Traits::kWrongPinDisablesOk) {
            EXPECT_FALSE(this->page->okButton()->isEnabled());
        }
        EXPECT_EQ(g_lastChanceMark, 0);
        EXPECT_EQ(this->page->triesLabel()->text(),
                  QStringLiteral("Tries left: %1").arg(this->countedTries()));
    }
    EXPECT_TRUE(this->page->isVisible());
    EXPECT_TRUE(this->requested().empty());
    EXPECT_EQ(this->login(Traits::kCountedUser, Traits::countedPin()), CKR_PIN_LOCKED);
}

// The tries of the first field's PIN stand beside the fields before anything is typed; an unreadable
// record leaves no count at all, also after a failure.
TYPED_TEST(PinPages, TriesLeftShownBeforeTypingAndHiddenWhenUnknown) {
    const int tries = this->countedTries();
    ASSERT_GT(tries, 0);
    EXPECT_TRUE(this->page->field(0)->text().isEmpty());
    EXPECT_TRUE(this->page->triesLabel()->isVisible());
    EXPECT_EQ(this->page->triesLabel()->text(), QStringLiteral("Tries left: %1").arg(tries));

    this->setFault("aux2", CKR_FUNCTION_FAILED, 100);
    this->fill("00000000", "abcdefgh", "abcdefgh");
    this->ok();
    EXPECT_FALSE(this->page->triesLabel()->isVisible());
    auto* fresh = this->template open<TypeParam>();
    EXPECT_FALSE(fresh->triesLabel()->isVisible());
}

} // namespace
