// The main window with the real configuration pages plugged in, as the program runs it.
#include "main_window_util.h"
#include "manager/certs/register_cert_pages.h"
#include "manager/pages/register_pages.h"
#include "ui/control_id.h"
#include "ui/modal_recorder.h"

#include <QDir>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace cv5::manager;
using namespace cv5::ui;

namespace {

// Upper bound in milliseconds for each qWaitFor below.
constexpr int kWaitMs = 30000;

class MainWithPages : public MainWindowFixture {};

// Uses the real pages from registerConfigurationPages: Change User PIN opens page 2 embedded in
// the window, and pulling the token swaps it for the start page and destroys it later.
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

    // A picture is saved only when CV5_SCREENSHOT_DIR is set, and mkpath creates the directory
    // first.
    if (const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(dlg.grab().save(dir + QStringLiteral("/main_change_user_pin.png")));
    }

    remove(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return topLevelTexts(dlg.tree()) == QStringList{"Token not found"}; },
                                kWaitMs));
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
    // The old page is destroyed after the switch has happened, so the test polls until the pointer
    // becomes null.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.isNull(); }, kWaitMs));
}

// Every Admin configuration entry, plus Options, must open its real page under the expected
// number, embedded in the window, with the window staying visible.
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
        if (const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR"); !dir.isEmpty()) {
            // Pages settle their place on their first event.
            QTest::qWait(50);
            QDir().mkpath(dir);
            EXPECT_TRUE(dlg.grab().save(dir + QStringLiteral("/main_page_%1.png").arg(c.page)));
        }
    }
}

// The certificate entry: the login page first, the certificate page after a successful login.
TEST_F(MainWithPages, CertificatesEntryLogsInThenShowsCertificatePage) {
    createToken("PAGES03", 1);
    startUp();
    // Collects every message shown during the test; any message recorded fails the test at the
    // end.
    MessageRecorder messages;
    CManagerMainDlg dlg(CManagerMainDlg::Role::EndUser);
    registerConfigurationPages(dlg);
    registerCertificatePages(dlg);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.tree()->setCurrentItem(findItem(dlg.tree(), QStringLiteral("Certificates")));
    ASSERT_EQ(dlg.currentPage(), CManagerMainDlg::kPageCertificates);
    QWidget* login = dlg.currentPageWidget();
    // The page class is checked by its name string through QObject::inherits.
    ASSERT_TRUE(login && login->inherits("cv5::manager::CLoginDlg"));

    auto* pin = findByControlId(login, 1051);
    auto* button = qobject_cast<QPushButton*>(findByControlId(login, 1065));
    ASSERT_TRUE(pin && button);
    // The typed PIN is one the login accepts here, as the later g_userLoggedIn check shows.
    QTest::keyClicks(pin, QStringLiteral("12345678"));
    QTest::mouseClick(button, Qt::LeftButton);
    // The login finishes asynchronously, so the test polls until the current page is the
    // certificate page.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return dlg.currentPageWidget() &&
                   dlg.currentPageWidget()->inherits("cv5::manager::CCertManagerPage");
        },
        kWaitMs));
    EXPECT_TRUE(g_userLoggedIn.load());
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageCertificates);

    if (const QString dir = qEnvironmentVariable("CV5_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(dlg.grab().save(dir + QStringLiteral("/main_certificates.png")));
    }

    // Pulling the token while the certificate page is open returns to the start page without
    // showing any message.
    remove(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return topLevelTexts(dlg.tree()) == QStringList{"Token not found"}; },
                                kWaitMs));
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
    for (const auto& m : messages.messages())
        ADD_FAILURE() << "unexpected message " << m.key;
}

} // namespace
