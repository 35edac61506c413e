// The Token Manager program (also run as CV5_Manager_ADMIN): the one place that knows the shell, the
// configuration pages and the certificate pages together.
#include "manager/certs/register_cert_pages.h"
#include "manager/pages/register_pages.h"
#include "manager/shell/app.h"
#include "manager/shell/main_dlg.h"

int main(int argc, char** argv) {
    cv5::manager::CCVManagerApp app([](cv5::manager::CManagerMainDlg& mainDlg) {
        cv5::manager::registerConfigurationPages(mainDlg);
        cv5::manager::registerCertificatePages(mainDlg);
    });
    return app.run(argc, argv);
}
