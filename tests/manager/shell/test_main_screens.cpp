// The main window: no text cut off; its picture for the documentation when CV5_SCREENSHOT_DIR is set.
#include "long_language.h"
#include "main_window_util.h"
#include "screen_check.h"

#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// The main window in English and with the long texts.
class MainScreens : public MainWindowFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        if (GetParam()) {
            ASSERT_TRUE(cv5test::useLongLanguage());
        }
    }
    void save(CManagerMainDlg& dlg, const char* name) {
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        cv5test::checkScreen(&dlg, cv5test::languageShot(QLatin1String(name), GetParam()));
    }
};

TEST_P(MainScreens, TokenEndUser) {
    createToken("SHOT01", 1);
    startUp();
    CManagerMainDlg dlg(CManagerMainDlg::Role::EndUser);
    save(dlg, "main_token_end_user.png");
}

TEST_P(MainScreens, TokenAdmin) {
    createToken("SHOT02", 1);
    startUp();
    CManagerMainDlg dlg(CManagerMainDlg::Role::Admin);
    save(dlg, "main_token_admin.png");
}

TEST_P(MainScreens, NoToken) {
    createToken("SHOT03", 0);
    startUp();
    CManagerMainDlg dlg(CManagerMainDlg::Role::EndUser);
    save(dlg, "main_no_token.png");
}

INSTANTIATE_TEST_SUITE_P(Languages, MainScreens, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LongTexts" : "English"; });

} // namespace
