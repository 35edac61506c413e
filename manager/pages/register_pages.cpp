/*
 * Fills the main window's page table with one factory per configuration page, keyed by the page
 * constants of CManagerMainDlg.
 */
#include "manager/pages/register_pages.h"

#include "manager/pages/change_so_pin_page.h"
#include "manager/pages/change_token_name_page.h"
#include "manager/pages/change_user_pin_page.h"
#include "manager/pages/init_token_page.h"
#include "manager/pages/login_dlg.h"
#include "manager/pages/options_page.h"
#include "manager/pages/unblock_user_pin_page.h"
#include "manager/shell/main_dlg.h"

namespace cv5::manager {
namespace {
template <class Page> void registerPage(CManagerMainDlg& mainDlg, int number) {
    // The factory builds the page on demand. Its parent is the main window's page area, or no
    // parent when it is called without a main window, which is the case CLoginDlg treats as
    // running as a modal dialog.
    mainDlg.registerPageFactory(number, [](CManagerMainDlg* main) -> QWidget* {
        return new Page(main, main ? main->pageArea() : nullptr);
    });
}
} // namespace

void registerConfigurationPages(CManagerMainDlg& mainDlg) {
    registerPage<CChangeTokenNamePage>(mainDlg, CManagerMainDlg::kPageTokenName);
    registerPage<CChangeUserPinPage>(mainDlg, CManagerMainDlg::kPageUserPin);
    registerPage<CChangeSoPinPage>(mainDlg, CManagerMainDlg::kPageSoPin);
    registerPage<CUnblockUserPinPage>(mainDlg, CManagerMainDlg::kPageUnblockPin);
    registerPage<CInitTokenPage>(mainDlg, CManagerMainDlg::kPageInitToken);
    registerPage<COptionsPage>(mainDlg, CManagerMainDlg::kPageOptions);
    registerPage<CLoginDlg>(mainDlg, CManagerMainDlg::kPageLogin);
}

} // namespace cv5::manager
