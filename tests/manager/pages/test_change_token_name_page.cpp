// Change Token Name page against the virtual token.
#include "page_fixture.h"

#include <QLabel>

#include "manager/pages/change_token_name_page.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;

using namespace pagetest;

namespace {

class ChangeTokenNamePageTest : public PageFixture {
protected:
    CChangeTokenNamePage* page = nullptr;
    void SetUp() override {
        PageFixture::SetUp();
        if (HasFatalFailure())
            return;
        page = open<CChangeTokenNamePage>();
    }
    void ok() { QTest::mouseClick(page->okButton(), Qt::LeftButton); }
    static std::string tokenLabel() {
        CK_TOKEN_INFO info{};
        if (CTokenModule::instance().functionList()->C_GetTokenInfo(1, &info) != CKR_OK)
            return "?";
        return std::string(reinterpret_cast<const char*>(info.label), sizeof(info.label));
    }
};

TEST_F(ChangeTokenNamePageTest, ShowsTheLabelWithItsBlanks) {
    QString expected = QString::fromLatin1(kLabel);
    expected += QString(32 - expected.size(), ' ');
    EXPECT_EQ(page->currentNameLabel()->text(), expected);
    EXPECT_FALSE(page->okButton()->isEnabled());
}

TEST_F(ChangeTokenNamePageTest, RenamesAndShowsTheNewNameAtOnce) {
    const QString name(32, 'R'); // the longest name fills the label
    type(page->nameField(), name + "S");
    EXPECT_EQ(page->nameField()->text(), name);
    EXPECT_TRUE(page->okButton()->isEnabled());
    ok();
    ASSERT_EQ(keys(), std::vector<int>{1822});
    EXPECT_EQ(messages()[0].displayedText, "Changed token name success!");
    EXPECT_EQ(page->currentNameLabel()->text(), name);
    EXPECT_FALSE(page->okButton()->isEnabled());
    EXPECT_TRUE(page->isVisible());
    EXPECT_EQ(tokenLabel(), std::string(32, 'R'));

    type(page->nameField(), "Short");
    EXPECT_TRUE(page->okButton()->isEnabled());
    ok();
    EXPECT_EQ(tokenLabel(), "Short" + std::string(27, ' '));
}

TEST_F(ChangeTokenNamePageTest, NonAsciiNameIsRefused) {
    type(page->nameField(), QString::fromUtf8("Caf\xC3\xA9"));
    ok();
    EXPECT_EQ(keys(), std::vector<int>{9106});
    EXPECT_EQ(tokenLabel().substr(0, strlen(kLabel)), kLabel);
}

TEST_F(ChangeTokenNamePageTest, RefusedRenameReportsAndStays) {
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
    remove(1);
    auto* other = open<CChangeTokenNamePage>();
    EXPECT_TRUE(other->currentNameLabel()->text().isEmpty());
    type(other->nameField(), "Other");
    QTest::mouseClick(other->okButton(), Qt::LeftButton);
    EXPECT_EQ(keys(), std::vector<int>{1823});
    delete page;
}

} // namespace
