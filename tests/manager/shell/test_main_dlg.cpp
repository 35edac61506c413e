/*
 * Runs CManagerMainDlg against tokens that the fixture creates: the tree for each role, switching
 * pages through registered factories, key handling, pulling and inserting tokens, texts from
 * language keys, tooltips on cut entries, and an orderly close while a page's message is open.
 * Each test calls createToken and startUp before it constructs the dialog, because the tree is
 * already checked right after construction. Pages come from factories passed to
 * registerPageFactory and are built inside pageArea. The globals g_userLoggedIn, g_currentSlot and
 * g_startPageShown are both set and read by the tests. Token changes show up asynchronously, so
 * those tests poll with QTest::qWaitFor instead of checking at once.
 */
#include "main_window_util.h"
#include "manager/shell/app.h"
#include "manager/shell/language.h"
#include "manager/shell/message_dlg.h"
#include "message_test_util.h"
#include "ui/control_id.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QToolTip>

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace cv5::manager;
using namespace cv5::ui;

namespace {

// Upper bound in milliseconds for each qWaitFor below; a wait ends as soon as its condition holds,
// so a passing test seldom reaches it.
constexpr int kWaitMs = 30000;

using Role = CManagerMainDlg::Role;

// Returns the text of the page's QLabel with control id 1016, or an empty string if there is no
// such child or it is not a QLabel, so a failed lookup shows up as a mismatch in the comparison.
QString pageTitle(QWidget* page) {
    auto* title = qobject_cast<QLabel*>(findByControlId(page, 1016));
    return title ? title->text() : QString();
}

class MainDlgTest : public MainWindowFixture {};

// One row of the role table: the role the dialog is built with and the exact Configuration
// children expected, in order.
struct RoleCase {
    Role role;
    QStringList configuration;
};

// Lets gtest print a case by its role name in failure output instead of dumping its raw bytes.
void PrintTo(const RoleCase& c, std::ostream* os) {
    *os << roleName(c.role).toStdString();
}

class MainDlgRoles : public MainDlgTest, public ::testing::WithParamInterface<RoleCase> {};

// The four top-level entries are the same for every role; only the children of Configuration
// depend on the role. The first node starts expanded and the start page is shown.
TEST_P(MainDlgRoles, TreeFollowsRole) {
    createToken("SHELL01", 1);
    startUp();
    CManagerMainDlg dlg(GetParam().role);
    QTreeWidget* tree = dlg.tree();
    // The tree must be reachable both by its control id and through tree(), and both routes must
    // give the same widget.
    EXPECT_EQ(findByControlId(&dlg, CManagerMainDlg::kTreeId), tree);
    EXPECT_EQ(topLevelTexts(tree), (QStringList{"Configuration", "Certificates", "Options", "About"}));
    EXPECT_EQ(configurationTexts(tree), GetParam().configuration);
    EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
    EXPECT_TRUE(g_startPageShown.load());
}

// Admin gets five configuration entries, starting with the three SO-side ones. EndUser and
// SuperUser get the same two, so SuperUser gains nothing in this tree.
INSTANTIATE_TEST_SUITE_P(Table, MainDlgRoles,
                         ::testing::Values(RoleCase{Role::Admin,
                                                    {"Initialize Token", "Change SO PIN", "Unblock User PIN",
                                                     "Change Token Name", "Change User PIN"}},
                                           RoleCase{Role::EndUser, {"Change Token Name", "Change User PIN"}},
                                           RoleCase{Role::SuperUser,
                                                    {"Change Token Name", "Change User PIN"}}));

// With 0 as the second argument of createToken the dialog finds no token. Even for Admin, the tree
// shrinks to one childless "Token not found" entry and the start page stays.
TEST_F(MainDlgTest, WithoutTokenOnlyTokenNotFound) {
    createToken("SHELL02", 0);
    startUp();
    CManagerMainDlg dlg(Role::Admin);
    EXPECT_EQ(topLevelTexts(dlg.tree()), QStringList{"Token not found"});
    EXPECT_EQ(dlg.tree()->topLevelItem(0)->childCount(), 0);
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
}

// registerTitledPages supplies the numbered pages, and a factory for kPageLogin adds a page named
// "login" so the Certificates entry can be told apart. Each selected page must sit at (180, 60)
// inside pageArea.
TEST_F(MainDlgTest, TreeSelectsPagesFromTheTable) {
    createToken("SHELL03", 1);
    startUp();
    CManagerMainDlg dlg(Role::Admin);
    registerTitledPages(dlg);
    dlg.registerPageFactory(CManagerMainDlg::kPageLogin, [](CManagerMainDlg* main) -> QWidget* {
        auto* page = new QWidget(main->pageArea());
        page->setObjectName(QStringLiteral("login"));
        return page;
    });
    QTreeWidget* tree = dlg.tree();
    const struct {
        const char* item;
        int page;
        QPoint pos;
    } cases[] = {{"Change User PIN", 2, {180, 60}}, {"Initialize Token", 12, {180, 60}},
                 {"Options", 13, {180, 60}},        {"Change Token Name", 1, {180, 60}},
                 {"About", 10, {180, 60}},          {"Unblock User PIN", 4, {180, 60}}};
    // The order matters: the last row, Unblock User PIN on page 4, is the page whose title is
    // checked next and the one that selecting Configuration must leave in place.
    for (const auto& c : cases) {
        tree->setCurrentItem(findItem(tree, QString::fromLatin1(c.item)));
        EXPECT_EQ(dlg.currentPage(), c.page) << c.item;
        ASSERT_NE(dlg.currentPageWidget(), nullptr) << c.item;
        EXPECT_EQ(dlg.currentPageWidget()->pos(), c.pos) << c.item;
        EXPECT_EQ(dlg.currentPageWidget()->parentWidget(), dlg.pageArea());
    }
    // The title joins the parent node's text and the entry's text with " - ".
    EXPECT_EQ(pageTitle(dlg.currentPageWidget()), QStringLiteral("Configuration - Unblock User PIN"));

    // "Configuration" changes nothing.
    QPointer<QWidget> before = dlg.currentPageWidget();
    // Selecting the Configuration node itself keeps page 4 and its widget; the QPointer would be
    // null had the old page been destroyed.
    tree->setCurrentItem(tree->topLevelItem(0));
    EXPECT_EQ(dlg.currentPage(), 4);
    EXPECT_EQ(dlg.currentPageWidget(), before.data());

    // Certificates: the login page until someone logged in, then the certificate page.
    g_userLoggedIn = false;
    // While g_userLoggedIn is false, the Certificates entry leads to the kPageLogin page
    // registered above.
    tree->setCurrentItem(findItem(tree, QStringLiteral("Certificates")));
    EXPECT_EQ(dlg.currentPageWidget()->objectName(), QStringLiteral("login"));
    g_userLoggedIn = true;
    // Once logged in, switching straight to kPageCertificates yields the page titled "Certificate
    // Manager".
    dlg.switchPage(CManagerMainDlg::kPageCertificates);
    EXPECT_EQ(pageTitle(dlg.currentPageWidget()), QStringLiteral("Certificate Manager"));

    // A number outside the table only removes the page.
    dlg.switchPage(7);
    EXPECT_EQ(dlg.currentPageWidget(), nullptr);
    EXPECT_EQ(dlg.currentPage(), 0);
}

// A page whose own button handler calls switchPage(10) is replaced at once, but it is destroyed
// only after the handler has returned. Selecting the same entry again builds a fresh page from the
// factory.
TEST_F(MainDlgTest, PageMayReturnToStartFromItsOwnHandler) {
    createToken("SHELL04", 1);
    startUp();
    CManagerMainDlg dlg(Role::EndUser);
    QPointer<QWidget> page;
    dlg.registerPageFactory(2, [&page](CManagerMainDlg* main) -> QWidget* {
        // A page built as a dialog, as the configuration pages are.
        auto* p = new QDialog(main->pageArea());
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), p);
        setControlId(cancel, 1023);
        // The connection's context object is p, so the lambda is disconnected once the page is
        // destroyed.
        QObject::connect(cancel, &QPushButton::clicked, p, [main] { main->switchPage(10); });
        page = p;
        return p;
    });
    dlg.show();
    QTreeWidgetItem* entry = findItem(dlg.tree(), QStringLiteral("Change User PIN"));
    dlg.tree()->setCurrentItem(entry);
    ASSERT_TRUE(page);
    // Although it is a QDialog, the page is embedded in the window rather than shown as its own
    // window.
    EXPECT_FALSE(page->isWindow());
    QTest::mouseClick(qobject_cast<QPushButton*>(findByControlId(page, 1023)), Qt::LeftButton);
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
    // The page still exists right after the click; it goes away only when the event loop runs,
    // which is why the test polls for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.isNull(); }, kWaitMs));
    // Exactly one page exists.
    EXPECT_EQ(dlg.pageArea()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    // The same entry opens the page again.
    dlg.tree()->setCurrentItem(entry);
    EXPECT_EQ(dlg.currentPage(), 2);
    // The factory has run again and assigned the new page, so the pointer is set again.
    EXPECT_TRUE(page);
}

// Escape, Return and Enter are sent first to the dialog and then to the focused tree, and neither
// target closes the window. Afterwards close() does close it, and functionList() reads null once
// the module has been released.
TEST_F(MainDlgTest, EscapeAndEnterDoNotClose) {
    createToken("SHELL05", 1);
    startUp();
    CManagerMainDlg dlg(Role::Admin);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    // The casts give the initializer list one element type, QWidget*.
    for (QWidget* target : {static_cast<QWidget*>(&dlg), static_cast<QWidget*>(dlg.tree())}) {
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape);
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
        EXPECT_TRUE(dlg.isVisible());
    }
    // The close box does close it, and the module is let go.
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(CTokenModule::instance().functionList(), nullptr);
}

// Pulling the token from slot 1 turns the tree into "Token not found" and goes back to the start
// page. Inserting it again restores the full Admin tree, also on the start page, and makes slot 1
// current.
TEST_F(MainDlgTest, PullingAndInsertingTheTokenReshapesTheWindow) {
    createToken("SHELL06", 1);
    startUp();
    CManagerMainDlg dlg(Role::Admin);
    registerTitledPages(dlg);
    dlg.show();
    dlg.tree()->setCurrentItem(findItem(dlg.tree(), QStringLiteral("Change User PIN")));
    ASSERT_EQ(dlg.currentPage(), 2);

    remove(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return topLevelTexts(dlg.tree()) == QStringList{"Token not found"}; },
                                kWaitMs));
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);

    // This is set before the insert so that the later check shows the insertion logs the user out.
    g_userLoggedIn = true;
    insert("SHELL06", 1);
    // Five configuration entries mean the Admin tree has been fully rebuilt, not just its top
    // level.
    ASSERT_TRUE(QTest::qWaitFor([&] { return configurationTexts(dlg.tree()).size() == 5; }, kWaitMs));
    EXPECT_EQ(topLevelTexts(dlg.tree()), (QStringList{"Configuration", "Certificates", "Options", "About"}));
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
    EXPECT_FALSE(g_userLoggedIn.load());
    EXPECT_EQ(g_currentSlot.load(), 1u);

    // Into the other slot: it becomes current.
    dlg.tree()->setCurrentItem(findItem(dlg.tree(), QStringLiteral("Options")));
    remove(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return topLevelTexts(dlg.tree()).size() == 1; }, kWaitMs));
    insert("SHELL06", 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return topLevelTexts(dlg.tree()).size() == 4; }, kWaitMs));
    EXPECT_EQ(g_currentSlot.load(), 2u);
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
}

// With two tokens the tree names the current one; pulling it makes the other current, pulling the
// other keeps it.
TEST_F(MainDlgTest, PullingTheCurrentOfTwoTokensTurnsToTheOther) {
    // Two named tokens in slots 1 and 2. At start the tree's root names the token in slot 2.
    createToken("SHELL10", 1, "87654321", "12345678", "Alpha");
    createToken("SHELL11", 2, "87654321", "12345678", "Beta");
    startUp();
    CManagerMainDlg dlg(Role::Admin);
    dlg.show();
    auto root = [&] { return dlg.tree()->topLevelItem(0)->text(0); };
    EXPECT_EQ(root(), "Configuration\nBeta (slot 2)");
    g_userLoggedIn = true;
    dlg.tree()->setCurrentItem(findItem(dlg.tree(), QStringLiteral("Options")));

    remove(2);
    // Pulling the current token switches to the other one, returns to the start page and clears
    // the login.
    ASSERT_TRUE(QTest::qWaitFor([&] { return root() == "Configuration\nAlpha (slot 1)"; }, kWaitMs))
        << root().toStdString();
    EXPECT_EQ(g_currentSlot.load(), 1u);
    EXPECT_EQ(topLevelTexts(dlg.tree()), (QStringList{"Configuration", "Certificates", "Options", "About"}));
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
    EXPECT_FALSE(g_userLoggedIn.load()); // another token: log in again

    insert("SHELL11", 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return root() == "Configuration\nBeta (slot 2)"; }, kWaitMs))
        << root().toStdString();
    // Pulling the token that is not current should change nothing visible, so there is no
    // condition to poll for and a fixed wait is used instead.
    remove(1);
    QTest::qWait(1500); // two polls of the watcher
    EXPECT_EQ(root(), "Configuration\nBeta (slot 2)");
    EXPECT_EQ(g_currentSlot.load(), 2u);

    // With both tokens gone, the tree falls back to the single "Token not found" entry.
    remove(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return topLevelTexts(dlg.tree()) == QStringList{"Token not found"}; },
                                kWaitMs));
}

// Writes a language file under the temp root in which each key maps to "K" followed by its number,
// so each text shows which key produced it. Key 1010 gives the title, and 2500, 2501, 2511 and
// 2505 give the top-level entries.
TEST_F(MainDlgTest, TextsComeFromLanguageKeys) {
    const QString root = QString::fromStdString(tempDir().str()) + QStringLiteral("/root");
    const QString dir = root + QStringLiteral("/opt/Quillant/Corvalin_CV5/lang");
    ASSERT_TRUE(QDir().mkpath(dir));
    QFile file(dir + QStringLiteral("/cv5mgr_1033.lng"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBF");
    for (int key : {1010, 2500, 2501, 2505, 2506, 2507, 2508, 2509, 2510, 2511, 9107})
        file.write(QStringLiteral("%1=K%1\n").arg(key).toUtf8());
    file.close();
    // Resets the table so that the file written above is what the dialog reads.
    resetLanguageTableForTesting();

    createToken("SHELL07", 1);
    startUp();
    {
        CManagerMainDlg dlg(Role::Admin);
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("K1010"));
        EXPECT_EQ(topLevelTexts(dlg.tree()), (QStringList{"K2500", "K2501", "K2511", "K2505"}));
        // The configuration entries follow the Admin order, from keys 2510, 2508, 2509, 2506 and
        // 2507.
        EXPECT_EQ(configurationTexts(dlg.tree()), (QStringList{"K2510", "K2508", "K2509", "K2506", "K2507"}));
        // buildTree(false) rebuilds the tree as if there were no token, and its single entry takes
        // its text from key 9107.
        dlg.buildTree(false);
        EXPECT_EQ(topLevelTexts(dlg.tree()), QStringList{"K9107"});
    }
}

// A tree entry too long for the tree ends in an ellipsis: its tooltip shows the whole text. An entry that
// fits has none.
TEST_F(MainDlgTest, CutTreeEntriesShowTheirWholeTextAsTooltip) {
    // Loads a long text for key 2508, which the tree has to cut, and a short one for key 2511,
    // which fits.
    CLanguageTable::instance().loadBytes(QByteArray("\xEF\xBB\xBF"
                                                    "2508=SO-PIN (Sicherheitsbeauftragter) \xC3\xA4ndern\n"
                                                    "2511=Optionen\n"));
    createToken("SHELL12", 1);
    startUp();
    CManagerMainDlg dlg(Role::Admin);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    // Hides any tooltip and waits until it is gone, then sends a ToolTip help event at the item's
    // centre. It returns the tooltip shown, an empty string if none appears, or a marker string
    // when the item is missing or the old tooltip does not go away.
    auto tipOf = [&](const QString& text) {
        QTreeWidgetItem* item = findItem(dlg.tree(), text);
        if (!item)
            return QStringLiteral("<no item>");
        const QPoint at = dlg.tree()->visualItemRect(item).center();
        QHelpEvent help(QEvent::ToolTip, at, dlg.tree()->viewport()->mapToGlobal(at));
        QToolTip::hideText(); // hidden after a short delay
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000))
            return QStringLiteral("<tooltip stays>");
        QApplication::sendEvent(dlg.tree()->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    const QString cut = QString::fromUtf8("SO-PIN (Sicherheitsbeauftragter) \xC3\xA4ndern");
    // The cut entry's tooltip holds its whole text, while the entry that fits gets no tooltip.
    EXPECT_EQ(tipOf(cut), cut);
    EXPECT_EQ(tipOf(QStringLiteral("Optionen")), QString());
    QToolTip::hideText();
}

// A terminate request while a page waits in one of its messages: the page gets its message back
// before the window closes, and the window's modal loop ends.
TEST_F(MainDlgTest, OrderlyCloseWhileAPageShowsAMessage) {
    // showError blocks in a message while a terminate request arrives. The flags are set only
    // after showError returns, and the QPointer comparison confirms that the page still existed at
    // that point.
    createToken("SHELL08", 1);
    startUp();
    CManagerMainDlg dlg(Role::EndUser);
    bool messageReturned = false;
    bool pageAliveAfterMessage = false;
    QPointer<QWidget> page;
    dlg.registerPageFactory(2, [&](CManagerMainDlg* main) -> QWidget* {
        auto* p = new QWidget(main->pageArea());
        auto* ok = new QPushButton(QStringLiteral("OK"), p);
        setControlId(ok, 1022);
        QObject::connect(ok, &QPushButton::clicked, p, [&, p] {
            showError(1523, QStringLiteral("Change user PIN failed"));
            messageReturned = true;
            pageAliveAfterMessage = page.data() == p;
        });
        page = p;
        return p;
    });
    // A zero-delay timer defers the page switch and the click until exec() is running, so both
    // happen inside the window's modal loop.
    QTimer::singleShot(0, &dlg, [&] {
        dlg.switchPage(2);
        whenModalOpens([&](QWidget* modal) {
            // The modal seen here must be the message, not the main window itself;
            // closeManagerInOrder is then issued while the message is open.
            ASSERT_NE(modal, &dlg);
            closeManagerInOrder(&dlg);
        });
        // Clicked from the event loop, so the message runs one loop deeper than the window.
        QTimer::singleShot(0, &dlg,
                           [&] { qobject_cast<QPushButton*>(findByControlId(page, 1022))->click(); });
    });
    // exec() returns only after the orderly close has ended the window's modal loop.
    dlg.exec();
    EXPECT_TRUE(messageReturned);
    EXPECT_TRUE(pageAliveAfterMessage);
    EXPECT_FALSE(dlg.isVisible());
    // Closing also releases the module, so functionList() reads null.
    EXPECT_EQ(CTokenModule::instance().functionList(), nullptr);
}

TEST_F(MainDlgTest, WithoutModuleShowsNoTokenTree) {
    // Pages are built without a bound module in their own tests; the window must cope.
    CManagerMainDlg dlg(Role::EndUser);
    // Without createToken and startUp there is no bound module, and the window shows the same tree
    // as with no token.
    EXPECT_EQ(topLevelTexts(dlg.tree()), QStringList{"Token not found"});
    EXPECT_EQ(dlg.currentPage(), CManagerMainDlg::kPageStart);
}

} // namespace
