// Every configuration page and the login page in the main window: no text cut off; their pictures
// when CV5_SCREENSHOT_DIR is set.
#include "main_window_fixture.h"

#include <QDir>
#include <QPixmap>

#include <functional>

#include "manager/pages/change_so_pin_page.h"
#include "manager/pages/change_token_name_page.h"
#include "manager/pages/change_user_pin_page.h"
#include "manager/pages/init_token_page.h"
#include "manager/pages/login_dlg.h"
#include "manager/pages/options_page.h"
#include "manager/pages/unblock_user_pin_page.h"
#include "ui/fonts.h"
#include "ui/pin_edit.h"

#include "long_language.h"
#include "screen_check.h"
#include <QCheckBox>

using namespace cv5::manager;
using namespace cv5::ui;

using namespace pagetest;

namespace {

// Each page in English and with the long texts.
class PageScreenshots : public MainWindowFixture, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter goes into longTexts_ before the base set-up runs, so it is already in place
    // for the window that set-up creates. The fonts are loaded first so every page is laid out
    // with them.
    void SetUp() override {
        loadManagerFonts();
        longTexts_ = GetParam();
        MainWindowFixture::SetUp();
    }
    // The main window with the page, as the user sees it.
    template <class Page>
    void shoot(int number, const char* name, const std::function<void(Page*)>& prepare = {}) {
        // The page is shown by its number in the main window, and the assertion stops the shot if
        // no page of the requested type came back.
        Page* page = showPage<Page>(number);
        ASSERT_NE(page, nullptr);
        if (prepare)
            prepare(page);
        // Lets the typed text, clicks and layout changes from prepare take effect before the whole
        // main window is checked. The shot name combines the page name with the language
        // parameter, so English and long-text shots do not overwrite each other.
        QApplication::processEvents();
        cv5test::checkScreen(main_.get(), cv5test::languageShot(QString::fromLatin1(name), GetParam()));
    }
};

TEST_P(PageScreenshots, ChangeUserPin) {
    shoot<CChangeUserPinPage>(2, "page_change_user_pin",
                              [](CChangeUserPinPage* p) { type(p->field(0), "12345678"); });
}
TEST_P(PageScreenshots, ChangeSoPin) {
    shoot<CChangeSoPinPage>(3, "page_change_so_pin");
}
TEST_P(PageScreenshots, UnblockUserPin) {
    shoot<CUnblockUserPinPage>(4, "page_unblock_user_pin");
}
TEST_P(PageScreenshots, InitToken) {
    // A run of 32 wide letters fills the name field, so any cut-off would show in the shot.
    shoot<CInitTokenPage>(12, "page_init_token",
                          [](CInitTokenPage* p) { type(p->nameField(), QString(32, 'W')); });
}
TEST_P(PageScreenshots, ChangeTokenName) {
    shoot<CChangeTokenNamePage>(1, "page_change_token_name",
                                [](CChangeTokenNamePage* p) { type(p->nameField(), "Corvalin CV5 Office"); });
}
TEST_P(PageScreenshots, Login) {
    shoot<CLoginDlg>(5, "page_login");
}
TEST_P(PageScreenshots, Options) {
    shoot<COptionsPage>(13, "page_options", [](COptionsPage* p) {
        QTest::mouseClick(p->visitBox(), Qt::LeftButton);
        // The box is clicked before the address is typed. The prefix has 23 characters and 27 more
        // are added, so the address is 50 characters long.
        type(p->addressField(), "http://www.example.org/" + QString(27, 'w'));
    });
}

// Bool yields false, then true, so each page is shot twice: once named English and once named
// LongTexts.
INSTANTIATE_TEST_SUITE_P(Languages, PageScreenshots, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LongTexts" : "English"; });

} // namespace
