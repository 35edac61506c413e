// The Token Manager program (also run as CV5_Manager_ADMIN).
#include "manager/shell/app.h"
#include "manager/shell/main_dlg.h"

#ifdef CV5_HAVE_PAGES
#include "manager/pages/register_pages.h"
#endif
#ifdef CV5_HAVE_CERTS
#include "manager/certs/register_cert_pages.h"
#endif

// Runs the application with a callback that registers whichever page sets were compiled in on the
// main window. With neither set, the callback does nothing and page 10 still shows the built-in
// start page.
int main(int argc, char** argv) {
    CCVManagerApp app([](CManagerMainDlg& mainDlg) {
#ifdef CV5_HAVE_PAGES
        registerConfigurationPages(mainDlg);
#endif
#ifdef CV5_HAVE_CERTS
        registerCertificatePages(mainDlg);
#endif
        (void)mainDlg;
    });
    return app.run(argc, argv);
}
