// The configuration pages inside the real main window: page table, the way back, the login entry and
// the reaction to a pulled token.
#include "main_window_fixture.h"

#include "manager/pages/change_so_pin_page.h"
#include "manager/pages/change_token_name_page.h"
#include "manager/pages/change_user_pin_page.h"
#include "manager/pages/init_token_page.h"
#include "manager/pages/login_dlg.h"
#include "manager/pages/options_page.h"
#include "manager/pages/unblock_user_pin_page.h"
#include "qt_wait.h"
#include "ui/control_id.h"
#include "ui/pin_edit.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>

using namespace cv5::manager;
using namespace cv5::ui;

using namespace pagetest;

namespace {

using PagesInMainWindow = MainWindowFixture;

// Each page number opens its page class as a child of the main window; pages 1 to 5 and 12 share
// one geometry, page 13 is larger.
TEST_F(PagesInMainWindow, EveryPageNumberShowsItsPageInItsPlace) {
    struct Case {
        int page;
        const char* className;
        QRect geometry;
    } cases[] = {
        {1, "CChangeTokenNamePage", {180, 60, 370, 390}},
        {2, "CChangeUserPinPage", {180, 60, 370, 390}},
        {3, "CChangeSoPinPage", {180, 60, 370, 390}},
        {4, "CUnblockUserPinPage", {180, 60, 370, 390}},
        {5, "CLoginDlg", {180, 60, 370, 390}},
        {12, "CInitTokenPage", {180, 60, 370, 390}},
        {13, "COptionsPage", {180, 60, 500, 380}},
    };
    for (const auto& c : cases) {
        auto* page = showPage<CConfigPage>(c.page);
        ASSERT_NE(page, nullptr);
        // The class name includes the namespace.
        EXPECT_EQ(page->metaObject()->className(), std::string("cv5::manager::") + c.className);
        EXPECT_EQ(page->geometry(), c.geometry) << c.className;
        EXPECT_FALSE(page->isWindow());
    }
}

// The language file's text of a control, found by its control id.
QString controlText(QWidget* page, int id) {
    QWidget* w = findByControlId(page, id);
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    if (auto* group = qobject_cast<QGroupBox*>(w))
        return group->title();
    return QStringLiteral("<no control %1>").arg(id);
}

TEST_F(PagesInMainWindow, TextsComeFromTheLanguageFile) {
    // The table starts with a UTF-8 byte order mark, and each value names its own key, so every
    // control shows which key its text came from.
    CLanguageTable::instance().loadBytes(QByteArray("\xEF\xBB\xBF"
                                                    "1503=L1503\n1721=L1721\n1604=L1604\n1620=L1620\n"
                                                    "1702=L1702\n1407=L1407\n1422=L1422\n1801=L1801\n"
                                                    "1820=L1820\n2401=L2401\n2421=L2421\n2901=L2901\n"
                                                    "2902=L2902\n9106=L9106\n"));
    // Each case gives the page number, a control id on it and the text expected from the table.
    struct Case {
        int page;
        int controlId;
        const char* text;
    } cases[] = {
        {2, 1034, "L1503"},  {2, 1023, "L1721"},  {3, 1035, "L1604"},  {3, 1022, "L1620"}, {4, 1031, "L1702"},
        {12, 1037, "L1407"}, {12, 1022, "L1422"}, {1, 1016, "L1801"},  {1, 1022, "L1820"}, {5, 1050, "L2401"},
        {5, 1065, "L2421"},  {13, 1074, "L2901"}, {13, 1075, "L2902"},
    };
    for (const auto& c : cases) {
        auto* page = showPage<CConfigPage>(c.page);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(controlText(page, c.controlId), c.text) << c.page << "/" << c.controlId;
    }
    // Message texts come from the same table: the refused PIN shows "L9106".
    auto* login = showPage<CLoginDlg>(5);
    type(login->pinField(), QString::fromUtf8("1234567\xC3\xA9"));
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].displayedText, "L9106");
}

TEST_F(PagesInMainWindow, CancelReturnsToTheStartPage) {
    auto* page = showPage<CChangeUserPinPage>(2);
    // The guard turns null once the page is deleted after the switch back to page 10.
    QPointer<QWidget> guard = page;
    QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(main_->currentPage(), 10);
    ASSERT_TRUE(waitUntil([&] { return guard.isNull(); }, 10000));
}

TEST_F(PagesInMainWindow, EnterKeepsThePageAndEscapeReturnsToTheStartPage) {
    auto* page = showPage<CChangeUserPinPage>(2);
    QPointer<QWidget> guard = page;
    type(page->field(0), kUserPin);
    // With OK still disabled, Return leaves the page in place.
    QTest::keyClick(page->field(0), Qt::Key_Return); // OK is not enabled yet
    QApplication::processEvents();
    EXPECT_EQ(main_->currentPageWidget(), page);
    EXPECT_TRUE(page->isVisible());
    // Escape returns to page 10 with the main window still shown and no message.
    QTest::keyClick(page->field(0), Qt::Key_Escape);
    EXPECT_EQ(main_->currentPage(), 10);
    EXPECT_TRUE(main_->isVisible());
    EXPECT_TRUE(messages().empty());
    ASSERT_TRUE(waitUntil([&] { return guard.isNull(); }, 10000));
}

// Arrow keys walk the tree and show each page without taking the focus; Enter moves into the page.
TEST_F(PagesInMainWindow, WalkingTheTreeKeepsTheFocusInTheTree) {
    // From the tree's first item, each Down shows the next page in the order 12, 3, 4, 1, 2.
    QTreeWidget* tree = main_->tree();
    tree->setFocus();
    tree->setCurrentItem(tree->topLevelItem(0));
    ASSERT_TRUE(waitUntil([&] { return tree->hasFocus(); }, 10000));
    for (int page : {12, 3, 4, 1, 2}) {
        QTest::keyClick(tree, Qt::Key_Down);
        EXPECT_EQ(main_->currentPage(), page);
        auto* shown = qobject_cast<CConfigPage*>(main_->currentPageWidget());
        ASSERT_NE(shown, nullptr);
        // Waits until the page reports it was activated and lets pending events run, so a late
        // focus change would show before the check.
        ASSERT_TRUE(waitUntil([&] { return shown->activated(); }, 10000));
        QApplication::processEvents();
        // On failure, the class name of whatever holds the focus instead is printed.
        EXPECT_TRUE(tree->hasFocus())
            << page << " "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                            : "none");
    }
    auto* pinPage = qobject_cast<CChangeUserPinPage*>(main_->currentPageWidget());
    ASSERT_NE(pinPage, nullptr);
    // Return on the tree moves the focus into the first field of the shown PIN page.
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_TRUE(pinPage->field(0)->hasFocus());
}

TEST_F(PagesInMainWindow, CertificateEntryAsksForThePinAgainAfterAPinChange) {
    auto* login = showPage<CLoginDlg>(5);
    ASSERT_NE(login, nullptr);
    type(login->pinField(), kUserPin);
    // After the login, page 5 stays selected but shows a widget other than the login page.
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    ASSERT_TRUE(g_userLoggedIn);
    EXPECT_EQ(main_->currentPage(), 5);
    EXPECT_EQ(qobject_cast<CLoginDlg*>(main_->currentPageWidget()), nullptr); // the certificate page now

    auto* change = showPage<CChangeUserPinPage>(2);
    type(change->field(0), kUserPin);
    type(change->field(1), "abcdefgh");
    type(change->field(2), "abcdefgh");
    // The PIN change ends the login and returns to page 10.
    QTest::mouseClick(change->okButton(), Qt::LeftButton);
    ASSERT_EQ(keys(), std::vector<int>{1522});
    EXPECT_EQ(main_->currentPage(), 10);

    // Back on page 5 the login page is shown again.
    main_->switchPage(5);
    EXPECT_NE(qobject_cast<CLoginDlg*>(main_->currentPageWidget()), nullptr);
}

// The tree's root names the token: a rename or an initialisation shows there at once.
TEST_F(PagesInMainWindow, TreeNamesTheTokenAsItIsNow) {
    // The root item's text is "Configuration", a line break, then the token's name and its slot
    // number.
    auto root = [this] { return main_->tree()->topLevelItem(0)->text(0).toStdString(); };
    ASSERT_EQ(root(), "Configuration\nPages Token (slot 1)");

    auto* rename = showPage<CChangeTokenNamePage>(1);
    type(rename->nameField(), "Renamed");
    QTest::mouseClick(rename->okButton(), Qt::LeftButton);
    // The rename shows in the tree at once.
    ASSERT_EQ(keys(), std::vector<int>{1822});
    EXPECT_EQ(root(), "Configuration\nRenamed (slot 1)");

    auto* init = showPage<CInitTokenPage>(12);
    type(init->soPinField(), kSoPin);
    type(init->newPinField(), "userpin1");
    type(init->confirmField(), "userpin1");
    type(init->nameField(), QString::fromUtf8("Pr\xC3\xBC"
                                              "f\xE2\x82\xAC"));
    QTest::mouseClick(init->okButton(), Qt::LeftButton);
    // The recorder is not cleared between the two operations, so both keys accumulate.
    ASSERT_EQ(keys(), (std::vector<int>{1822, 1410}));
    // The initialised name shows in its UTF-8 form.
    EXPECT_EQ(root(), "Configuration\nPr\xC3\xBC"
                      "f\xE2\x82\xAC (slot 1)");
}

TEST_F(PagesInMainWindow, PullingTheTokenReplacesThePinPage) {
    auto* page = showPage<CChangeUserPinPage>(2);
    type(page->field(0), kUserPin);
    QPointer<QWidget> guard = page;
    // Removing the token while the page is open switches to page 10 within 15 s and deletes the
    // page; the tree then holds one item reading "Token not found", and no message is shown.
    remove(1);
    ASSERT_TRUE(waitUntil([&] { return main_->currentPage() == 10; }, 15000));
    ASSERT_TRUE(waitUntil([&] { return guard.isNull(); }, 10000));
    ASSERT_EQ(main_->tree()->topLevelItemCount(), 1);
    EXPECT_EQ(main_->tree()->topLevelItem(0)->text(0), "Token not found");
    EXPECT_TRUE(messages().empty());
}

} // namespace
