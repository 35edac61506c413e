// The real main window with the configuration pages registered, on the page fixture's token.
#pragma once

#include "long_language.h"
#include "page_fixture.h"

#include <QTreeWidget>

#include "manager/pages/register_pages.h"
#include "manager/shell/main_dlg.h"
#include "manager/token/slot_manager.h"

using namespace cv5::manager;

namespace pagetest {

class MainWindowFixture : public PageFixture {
protected:
    void SetUp() override {
        PageFixture::SetUp();
        if (HasFatalFailure())
            return;
        if (longTexts_) {
            ASSERT_TRUE(cv5test::useLongLanguage());
        }
        ASSERT_TRUE(CSlotManager::instance().enumerate());
        main_ = std::make_unique<CManagerMainDlg>(CManagerMainDlg::Role::Admin);
        registerConfigurationPages(*main_);
        // The certificate page has tests of its own; here a bare page stands in for it.
        main_->registerPageFactory(CManagerMainDlg::kPageCertificates,
                                   [](CManagerMainDlg* main) { return new QWidget(main->pageArea()); });
        main_->show();
        main_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
    }
    void TearDown() override {
        main_.reset();
        PageFixture::TearDown();
    }

    // Shows page n and waits until it has taken its working place.
    template <class Page> Page* showPage(int n) {
        main_->switchPage(n);
        auto* page = qobject_cast<Page*>(main_->currentPageWidget());
        EXPECT_NE(page, nullptr) << "page " << n;
        if (page) {
            EXPECT_TRUE(QTest::qWaitFor([page] { return page->activated(); }, 10000));
        }
        return page;
    }

    std::unique_ptr<CManagerMainDlg> main_;
    // Set before SetUp: the window and its pages take their texts from the long-text language file.
    bool longTexts_ = false;
};

} // namespace pagetest
