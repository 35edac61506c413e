#include "daemon/app/program_hooks.h"

#include "platform/registry.h"
#include "platform/shell.h"

namespace cv5::daemon {

namespace {

QString readInstallPath() {
    platform::RegistryKey key;
    if (key.open(platform::kProductKey, platform::RegistryKey::Access::Read) != platform::kErrorSuccess)
        return {};
    const auto value = key.queryString("Path");
    if (!value)
        return {};
    return QString::fromStdU16String(*value);
}

} // namespace

DaemonHooks makeProgramHooks(const AppEdition&) {
    DaemonHooks hooks;
    hooks.installPath = readInstallPath;
    hooks.startProgram = [](const QString& program) {
        return static_cast<bool>(platform::startDetached(program.toStdString(), {}));
    };
    return hooks;
}

} // namespace cv5::daemon
