/*
 * Turns the command line and the running program's path into start-up decisions, without keeping
 * any state. The command line is split at blanks to find the "-t" switch. The image's file name,
 * and failing that one registry value, chooses the role. A fixed string names the single instance.
 */
#include "manager/shell/command_line.h"

#include "platform/process.h"
#include "platform/registry.h"

#include <QFileInfo>

namespace cv5::manager {
QStringList splitCommandLine(const QString& commandLine) {
    return commandLine.split(u' ', Qt::SkipEmptyParts);
}

bool hasTerminateSwitch(const QString& commandLine) {
    const QStringList tokens = splitCommandLine(commandLine);
    for (const QString& token : tokens) {
        // "-T" matches too, but "/t" or "-terminate" do not, and neither does a quoted "-t" token.
        if (token.compare(QStringLiteral("-t"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool isManagerImageName(const std::string& imageName) {
    return cv5::platform::sameImageName(imageName, kManagerImageName) ||
           cv5::platform::sameImageName(imageName, kAdminImageName);
}

CManagerMainDlg::Role roleForImage(const QString& programPath) {
    const std::string image = QFileInfo(programPath).fileName().toStdString();
    // The administrator image decides before the registry is read, so it is never lowered to
    // SuperUser.
    if (cv5::platform::sameImageName(image, kAdminImageName))
        return CManagerMainDlg::Role::Admin;
    cv5::platform::RegistryKey key;
    if (key.open(cv5::platform::kProductKey, cv5::platform::RegistryKey::Access::Read) ==
        cv5::platform::kErrorSuccess) {
        std::uint32_t type = 0;
        const auto data = key.queryValue("ManagerRole", &type);
        // Only a four-byte DWORD holding 1 (bytes 1,0,0,0) gives SuperUser. A value of 2 (bytes
        // 2,0,0,0), another type, another size or a key that fails to open falls through to
        // EndUser.
        if (data && type == cv5::platform::kRegDword && data->size() == 4 && (*data)[0] == 1 &&
            (*data)[1] == 0 && (*data)[2] == 0 && (*data)[3] == 0)
            return CManagerMainDlg::Role::SuperUser;
    }
    return CManagerMainDlg::Role::EndUser;
}

std::string managerInstanceString() {
    // The fixed instance string, at most 100 characters as the wide buffer holds.
    std::string name = "0x06c0434e,0x9a1f,0x4bdf,0x81, 0xc4, 0xf7, 0x81, 0x4f, 0x14, 0x38, 0x8f";
    if (name.size() > 100)
        name.resize(100);
    return name;
}

} // namespace cv5::manager
