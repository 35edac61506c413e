// The certificate entry of the main window, as the program wires it.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "cert_factory.h"
#include "cert_token_fixture.h"
#include "manager/certs/cert_manager_page.h"
#include "manager/certs/import/import_dlg.h"
#include "manager/certs/register_cert_pages.h"
#include "manager/pages/login_dlg.h"
#include "manager/pages/register_pages.h"
#include "manager/shell/main_dlg.h"
#include "modal_wait.h"
#include "screen_check.h"
#include "tree_find.h"
#include "ui/control_id.h"
#include "ui/fonts.h"
#include "ui/modal_recorder.h"

using namespace cv5::manager;
using namespace cv5::ui;

namespace {

// Upper bound for waits on window events; qWaitFor returns as soon as its condition holds, so the
// bound only matters when a test fails.
constexpr int kWaitMs = 30000;
using Role = CManagerMainDlg::Role;

// Per-role expectation: whether the page shows Delete and Import. The name labels the test and the
// screenshot.
struct RoleCase {
    Role role;
    const char* name;
    bool del, import;
};

void PrintTo(const RoleCase& c, std::ostream* os) {
    *os << c.name;
}

class CertMain : public CertTokenFixture, public ::testing::WithParamInterface<RoleCase> {
protected:
    void SetUp() override {
        CertTokenFixture::SetUp();
        loadManagerFonts();
    }
};

TEST_P(CertMain, CertificateEntryShowsThePageForTheRoleAndLogoutLeadsToTheLogin) {
    cv5test::CertSpec spec;
    spec.subject = {{"O", "Beispiel GmbH"}, {"CN", "Jürgen Müller"}};
    addCertificate(cv5test::makeCert(spec), "ID-1", "0F1E2D3C-4B5A-4697-8877-665544332211");
    addKeyPair("ID-1", "0F1E2D3C-4B5A-4697-8877-665544332211");
    login();

    CManagerMainDlg dlg(GetParam().role);
    // Both page sets are registered, and the page is then reached by selecting the "Certificates"
    // item by its text.
    registerConfigurationPages(dlg);
    registerCertificatePages(dlg);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.tree()->setCurrentItem(findItem(dlg.tree(), QStringLiteral("Certificates")));
    // The same page number 5 is expected again after logout, when the login page takes the place
    // of the certificate page.
    ASSERT_EQ(dlg.currentPage(), 5);
    // A QPointer turns null when the page is deleted, which is how the logout step below waits for
    // the page to go.
    QPointer<CCertManagerPage> page = qobject_cast<CCertManagerPage*>(dlg.currentPageWidget());
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->isWindow());
    // The page settles at its own place, clear of the navigation tree.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->geometry() == QRect(180, 60, 370, 390); }, kWaitMs));
    EXPECT_EQ(page->tree()->topLevelItemCount(), 1);
    EXPECT_EQ(page->tree()->topLevelItem(0)->text(0), "Jürgen Müller");
    EXPECT_EQ(findByControlId(page, CCertManagerPage::kDeleteId)->isVisible(), GetParam().del);
    EXPECT_EQ(findByControlId(page, CCertManagerPage::kImportId)->isVisible(), GetParam().import);

    // The role name is part of the screenshot name, so each role is compared on its own.
    cv5test::checkScreen(&dlg, QStringLiteral("main_certificates_") + GetParam().name);

    static_cast<QPushButton*>(findByControlId(page, CCertManagerPage::kLogoutId))->click();
    // The page is not deleted inside click(), so the test waits until the pointer clears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isNull(); }, kWaitMs));
    EXPECT_EQ(dlg.currentPage(), 5);
    EXPECT_FALSE(qobject_cast<CCertManagerPage*>(dlg.currentPageWidget()));
    EXPECT_TRUE(qobject_cast<CLoginDlg*>(dlg.currentPageWidget()));
    EXPECT_FALSE(g_userLoggedIn);
    // Releasing gives up the fixture's login object without destroying it, so teardown does not
    // end a login the logout already ended.
    login_.release(); // closed by the logout
}

INSTANTIATE_TEST_SUITE_P(Roles, CertMain,
                         ::testing::Values(RoleCase{Role::EndUser, "end_user", false, false},
                                           RoleCase{Role::SuperUser, "super_user", true, false},
                                           RoleCase{Role::Admin, "admin", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CertTokenFixture, EscapeOnTheCertificatePageReturnsToTheStartPage) {
    login();
    CManagerMainDlg dlg(Role::Admin);
    registerCertificatePages(dlg);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.tree()->setCurrentItem(findItem(dlg.tree(), QStringLiteral("Certificates")));
    QPointer<QWidget> page = dlg.currentPageWidget();
    ASSERT_TRUE(qobject_cast<CCertManagerPage*>(page.data()));
    // Escape goes to the page itself; the page must then be deleted while the main window stays
    // visible on the start page.
    QTest::keyClick(page.data(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isNull(); }, kWaitMs));
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
    EXPECT_TRUE(dlg.isVisible());
}

// Pulling the token while the delete confirmation is open must not free the page under its handler.
TEST_F(CertTokenFixture, TokenPulledWhileTheDeleteConfirmationIsOpen) {
    addKeyPair("ID-1", "0F1E2D3C-4B5A-4697-8877-665544332211");
    login();
    CManagerMainDlg dlg(Role::Admin);
    registerCertificatePages(dlg);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.tree()->setCurrentItem(findItem(dlg.tree(), QStringLiteral("Certificates")));
    QPointer<CCertManagerPage> page = qobject_cast<CCertManagerPage*>(dlg.currentPageWidget());
    ASSERT_TRUE(page);
    ASSERT_GT(page->tree()->topLevelItemCount(), 0);
    page->tree()->setCurrentItem(page->tree()->topLevelItem(0));

    MessageRecorder messages;
    // The recorder answers the confirmation Yes, so onDelete goes on to delete after the token is
    // gone.
    messages.answerNextChoice(true);
    bool pulled = false;
    messages.onMessage([&](const MessageRecorder::Message& m) {
        // Only the first kind-3 message triggers the pull; the flag keeps later messages from
        // pulling again.
        if (m.kind != 3 || pulled)
            return;
        pulled = true;
        remove(1);
        // The answer waits in a nested loop, as the real dialog does, until the window has seen the pull.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            // The main tree's first item reading "Token not found" shows the window has handled
            // the removal. The extra 200 ms lets events queued behind it run before the answer
            // returns.
            if (dlg.tree()->topLevelItem(0)->text(0) == "Token not found") {
                poll.stop();
                QTimer::singleShot(200, &loop, &QEventLoop::quit);
            }
        });
        // The fallback timer ends the loop after kWaitMs even if the pull is never seen, so the
        // test cannot hang.
        QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
        poll.start(10);
        loop.exec();
    });
    // The confirmation, the pull and the nested loop all run inside this call; the page must
    // outlive it and only be deleted afterwards.
    page->onDelete();
    EXPECT_TRUE(pulled);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isNull(); }, kWaitMs));
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
    login_.release(); // gone with the token
}

TEST_F(CertTokenFixture, ImportButtonRunsTheImportDialog) {
    login();
    CManagerMainDlg dlg(Role::Admin);
    registerCertificatePages(dlg);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.tree()->setCurrentItem(findItem(dlg.tree(), QStringLiteral("Certificates")));
    auto* page = qobject_cast<CCertManagerPage*>(dlg.currentPageWidget());
    ASSERT_TRUE(page);
    bool opened = false;
    // The modal is closed as soon as it opens so click() returns. The flag records whether it was
    // the import dialog.
    whenModalOpensThenClose(
        [&](QWidget* modal) { opened = qobject_cast<CImportCertDlg*>(modal) != nullptr; });
    static_cast<QPushButton*>(findByControlId(page, CCertManagerPage::kImportId))->click();
    EXPECT_TRUE(opened);
    // After the dialog closes, the window still shows the same page object.
    EXPECT_EQ(dlg.currentPageWidget(), page);
}

} // namespace
