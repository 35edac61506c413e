#pragma once
// Pure pieces of the manager's start-up: the command line, the role and the instance names.

#include <QString>
#include <QStringList>
#include <string>

#include "manager/shell/main_dlg.h"

namespace cv5::manager {
// Splits at each single blank; runs of blanks give no empty tokens and quotes mean nothing.
QStringList splitCommandLine(const QString& commandLine);
// True when a token equals "-t" without regard to case.
bool hasTerminateSwitch(const QString& commandLine);

// The two names the manager is installed under.
inline constexpr const char* kManagerImageName = "CV5_Manager";
inline constexpr const char* kAdminImageName = "CV5_Manager_ADMIN";
bool isManagerImageName(const std::string& imageName);

// The administrator image opens in Admin; the machine-wide value "ManagerRole" (DWORD 1) under the
// product key raises the normal image to SuperUser; otherwise End User.
CManagerMainDlg::Role roleForImage(const QString& programPath);

// Names both the single-instance mutex and the registered message.
std::string managerInstanceString();

} // namespace cv5::manager
