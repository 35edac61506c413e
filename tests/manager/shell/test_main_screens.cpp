// The main window: no text cut off; its picture for the documentation when CV5_SCREENSHOT_DIR is set.
#include "main_window_util.h"
#include "screen_check.h"

#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class MainScreens : public MainWindowFixture {
protected:
    void save(CManagerMainDlg& dlg, const char* name) {
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        cv5test::checkScreen(&dlg, QLatin1String(name));
    }
};

TEST_F(MainScreens, TokenEndUser) {
    createToken("SHOT01", 1);
    startUp();
    CManagerMainDlg dlg(CManagerMainDlg::Role::EndUser);
    save(dlg, "main_token_end_user.png");
}

TEST_F(MainScreens, TokenAdmin) {
    createToken("SHOT02", 1);
    startUp();
    CManagerMainDlg dlg(CManagerMainDlg::Role::Admin);
    save(dlg, "main_token_admin.png");
}

TEST_F(MainScreens, NoToken) {
    createToken("SHOT03", 0);
    startUp();
    CManagerMainDlg dlg(CManagerMainDlg::Role::EndUser);
    save(dlg, "main_no_token.png");
}

} // namespace
