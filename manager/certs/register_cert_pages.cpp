/*
 * Builds the certificate page for the main window. It maps the window's role to a page role, gives
 * the page a runner for the import dialog, and forwards the page's page requests to the window.
 */
#include "manager/certs/register_cert_pages.h"

#include <QMetaObject>
#include <QPointer>

#include "manager/certs/cert_manager_page.h"
#include "manager/shell/main_dlg.h"

#include "manager/certs/import/import_dlg.h"
#include "manager/certs/import/import_state.h"

namespace cv5::manager {
namespace {

CertPageRole pageRole(CManagerMainDlg::Role role) {
    switch (role) {
    case CManagerMainDlg::Role::Admin:
        return CertPageRole::Admin;
    case CManagerMainDlg::Role::SuperUser:
        return CertPageRole::SuperUser;
    // Any other role, and a missing main window, get the end-user page.
    default:
        return CertPageRole::EndUser;
    }
}

// Runs the import dialog modally; true when it attempted an import.
bool runImportDialog(QWidget* parent, const std::list<std::vector<uint8_t>>& tokenCerts) {
    const TokenCertificateList list(tokenCerts.begin(), tokenCerts.end());
    // The flag is cleared before the dialog runs and read after exec returns, so a value left by
    // an earlier import does not count.
    g_importAttempted = false;
    CImportCertDlg dlg(list, parent);
    dlg.exec();
    return g_importAttempted.load();
}

QWidget* createCertificatePage(CManagerMainDlg* main) {
    auto* page = new CCertManagerPage(pageRole(main ? main->role() : CManagerMainDlg::Role::EndUser),
                                      main ? main->pageArea() : nullptr);
    page->setImportRunner(runImportDialog);
    if (main) {
        // The queued connection runs the switch after the signal's handler has returned, and the
        // QPointer skips it if the window is gone by then.
        QPointer<CManagerMainDlg> target = main;
        QObject::connect(
            page, &CCertManagerPage::pageRequested, main,
            [target](int n) {
                if (target)
                    target->switchPage(n);
            },
            Qt::QueuedConnection);
    }
    return page;
}

} // namespace

void registerCertificatePages(CManagerMainDlg& mainDlg) {
    mainDlg.registerPageFactory(CManagerMainDlg::kPageCertificates, createCertificatePage);
}

} // namespace cv5::manager
