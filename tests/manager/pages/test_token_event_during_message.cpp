// A token pulled or inserted while a page's message is open: the main window may replace the page only
// after the handler that asked has returned (it used to free the page under that handler).
#include "main_window_fixture.h"

#include <QEventLoop>
#include <QTimer>
#include <functional>

#include "manager/pages/change_token_name_page.h"
#include "manager/pages/change_user_pin_page.h"
#include "manager/pages/login_dlg.h"
#include "qt_wait.h"
#include "ui/pin_edit.h"

using namespace pagetest;

namespace {

// Runs a nested event loop, as an open message does, until cond holds and a little longer, so that
// whatever the token event scheduled runs inside it.
void runNestedLoopUntil(const std::function<bool()>& cond) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (cond()) {
            poll.stop();
            QTimer::singleShot(200, &loop, &QEventLoop::quit);
        }
    });
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    poll.start(10);
    loop.exec();
}

class TokenEventDuringMessage : public MainWindowFixture {
protected:
    // The first message raises the event and answers only once the main window has seen it.
    void raiseOnFirstMessage(std::function<void()> event, std::function<bool()> seen) {
        recorder_->onMessage([this, event = std::move(event), seen = std::move(seen)](const auto&) {
            if (raised_)
                return;
            raised_ = true;
            event();
            runNestedLoopUntil(seen);
        });
    }
    void pullOnFirstMessage() {
        raiseOnFirstMessage([this] { remove(1); },
                            [this] { return main_->tree()->topLevelItem(0)->text(0) == "Token not found"; });
    }
    void insertSecondOnFirstMessage() {
        raiseOnFirstMessage([this] { createToken("PAGES0000000002", 2, kSoPin, kUserPin, "Second"); },
                            [] { return g_currentSlot.load() == 2; });
    }
    // After the handler: the start page replaces the page, which is then gone.
    void expectStartPageAfter(QPointer<QWidget> page) {
        EXPECT_TRUE(raised_);
        ASSERT_TRUE(waitUntil([&] { return main_->currentPage() == 10; }, 15000));
        ASSERT_TRUE(waitUntil([&] { return page.isNull(); }, 10000));
    }
    bool raised_ = false;
};

TEST_F(TokenEventDuringMessage, WrongPinOnTheLoginPageThenPulled) {
    auto* login = showPage<CLoginDlg>(5);
    ASSERT_NE(login, nullptr);
    QPointer<QWidget> guard = login;
    pullOnFirstMessage();
    type(login->pinField(), "87654321");
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    expectStartPageAfter(guard);
    EXPECT_FALSE(g_userLoggedIn);
}

TEST_F(TokenEventDuringMessage, WrongPinOnChangeUserPinThenPulled) {
    auto* page = showPage<CChangeUserPinPage>(2);
    ASSERT_NE(page, nullptr);
    QPointer<QWidget> guard = page;
    pullOnFirstMessage();
    type(page->field(0), "87654321");
    type(page->field(1), "abcdefgh");
    type(page->field(2), "abcdefgh");
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    expectStartPageAfter(guard);
    EXPECT_EQ(keys(), std::vector<int>{5035});
}

TEST_F(TokenEventDuringMessage, RenameSuccessThenPulled) {
    auto* page = showPage<CChangeTokenNamePage>(1);
    ASSERT_NE(page, nullptr);
    QPointer<QWidget> guard = page;
    pullOnFirstMessage();
    type(page->nameField(), "Renamed");
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    expectStartPageAfter(guard);
    EXPECT_EQ(keys(), std::vector<int>{1822});
}

TEST_F(TokenEventDuringMessage, SecondTokenInsertedDuringAMessage) {
    auto* page = showPage<CChangeTokenNamePage>(1);
    ASSERT_NE(page, nullptr);
    QPointer<QWidget> guard = page;
    insertSecondOnFirstMessage();
    type(page->nameField(), "Renamed");
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    expectStartPageAfter(guard);
    EXPECT_EQ(main_->tree()->topLevelItem(0)->text(0), "Configuration\nSecond (slot 2)");
}

} // namespace
