// Puts the certificate entry (page 5 while the user is logged in) into the main window's page table; the
// login page it shows otherwise is registered with the configuration pages.
#pragma once

namespace cv5::manager {
class CManagerMainDlg;

void registerCertificatePages(CManagerMainDlg& mainDlg);

} // namespace cv5::manager
