/*
 * Carries out cv5cfg's nss subcommand: it accepts exactly one of register, unregister or status,
 * runs that operation, and prints each result, failures on err and the rest on out.
 */
#include "daemon/cfgtool/nss_command.h"

#include "integration/nss_register.h"

#include <ostream>

namespace cv5::daemon {

int runNssCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    using namespace cv5::integration;
    if (args.size() != 1 || (args[0] != "register" && args[0] != "unregister" && args[0] != "status")) {
        err << "usage: cv5cfg nss register|unregister|status\n";
        return 2;
    }
    const NssOptions options = defaultNssOptions();
    const std::string& command = args[0];
    // status first prints the module path and the start-time registration switch, then continues
    // to nssStatus's per-result lines.
    if (command == "status") {
        out << "module: " << (options.modulePath.empty() ? "not found" : options.modulePath.string()) << "\n"
            << "registration at the Certificate Register's start: "
            << (nssRegisterAtStartEnabled() ? "on" : "off") << "\n";
    }
    const auto results = command == "register"     ? nssRegister(options)
                         : command == "unregister" ? nssUnregister(options)
                                                   : nssStatus(options);
    // Exit 1 when any result failed, even if others succeeded; 0 otherwise.
    int rc = 0;
    for (const auto& result : results) {
        (result.state == NssState::Failed ? err : out) << describe(result) << "\n";
        if (result.state == NssState::Failed)
            rc = 1;
    }
    return rc;
}

} // namespace cv5::daemon
