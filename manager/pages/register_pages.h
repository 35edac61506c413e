// Puts the configuration pages into the main window's page table.
#pragma once

namespace cv5::manager {
class CManagerMainDlg;

// Pages 1 (token name), 2 (user PIN), 3 (SO PIN), 4 (unblock), 12 (initialise), 13 (options) and the
// login page that the certificate entry (page 5) shows until the user is logged in.
void registerConfigurationPages(CManagerMainDlg& mainDlg);

} // namespace cv5::manager
