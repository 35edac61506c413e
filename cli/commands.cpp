/*
 * Looks up the command name from the command line in a fixed table of name and handler pairs and
 * runs the first match. An unknown name is reported as an error and returns the usage exit code.
 */
#include "cli/commands.h"

#include "cli/exit_codes.h"

namespace cv5::cli {

int runCommand(const Command& c) {
    static constexpr struct {
        const char* name;
        int (*run)(const Command&);
    } kTable[] = {
        {"list", runList},
        {"login-check", runLoginCheck},
        {"change-pin", runChangePin},
        {"unblock", runUnblock},
        {"init", runInit},
        {"rename", runRename},
        {"import", runImport},
        {"export", runExport},
        {"delete", runDelete},
        {"request", runRequest},
        {"diag", runDiag},
    };
    // Names are compared exactly, case included, and the table is searched in order, so the first
    // entry with a name wins.
    for (const auto& entry : kTable)
        if (c.options.command == QLatin1String(entry.name))
            return entry.run(c);
    // No entry matched, so the name as typed is echoed back with the usage exit code.
    c.out.error(QStringLiteral("unknown command \"%1\"").arg(c.options.command));
    return kExitUsage;
}

} // namespace cv5::cli
