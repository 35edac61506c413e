// Puts the certificate entry (page 5) and its login page into the main window's page table.
#pragma once

class CManagerMainDlg;

void registerCertificatePages(CManagerMainDlg& mainDlg);
