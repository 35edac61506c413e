// The main window with the real configuration pages plugged in, as the program runs it.
#include "main_window_util.h"
#include "manager/pages/register_pages.h"
#include "manager/shell/control_id.h"

#include <QDir>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

namespace {

constexpr int kWaitMs = 30000;

class MainWithPages : public MainWindowFixture {};

TEST_F(MainWithPages, PullingTokenReplacesOpenPinPageWithStartPage) {
    createToken("PAGES01", 1);
    startUp();
    CManagerMainDlg dlg(CManagerMainDlg::Role::Admin);
    registerConfigurationPages(dlg);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.tree()->setCurrentItem(findItem(dlg.tree(), QStringLiteral("Change User PIN")));
    ASSERT_EQ(dlg.currentPage(), 2);
    QPointer<QWidget> page = dlg.currentPageWidget();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->isWindow());
    // The page's controls are inside the window, clear of the tree.
    QTest::qWait(50);
    EXPECT_GE(page->geometry().left(), dlg.tree()->geometry().right());

    if (const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(dlg.grab().save(dir + QStringLiteral("/main_change_user_pin.png")));
    }

    remove(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return topLevelTexts(dlg.tree()) == QStringList{"Token not found"}; },
                                kWaitMs));
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.isNull(); }, kWaitMs));
}

TEST_F(MainWithPages, EveryConfigurationEntryOpensItsPage) {
    createToken("PAGES02", 1);
    startUp();
    CManagerMainDlg dlg(CManagerMainDlg::Role::Admin);
    registerConfigurationPages(dlg);
    dlg.show();
    const struct {
        const char* item;
        int page;
    } cases[] = {{"Initialize Token", 12}, {"Change SO PIN", 3},   {"Unblock User PIN", 4},
                 {"Change Token Name", 1}, {"Change User PIN", 2}, {"Options", 13}};
    for (const auto& c : cases) {
        dlg.tree()->setCurrentItem(findItem(dlg.tree(), QString::fromLatin1(c.item)));
        EXPECT_EQ(dlg.currentPage(), c.page) << c.item;
        ASSERT_NE(dlg.currentPageWidget(), nullptr) << c.item;
        EXPECT_FALSE(dlg.currentPageWidget()->isWindow()) << c.item;
        EXPECT_TRUE(dlg.isVisible());
    }
}

} // namespace
