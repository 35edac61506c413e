// The commands of cv5. Each returns its exit code; what it tells goes to the output.
#pragma once

#include "cli/options.h"
#include "cli/output.h"
#include "cli/secrets.h"

namespace cv5::cli {

struct Command {
    const Options& options;
    Output& out;
    SecretReader& secrets;
};

int runList(const Command& c);
int runLoginCheck(const Command& c);
int runChangePin(const Command& c);
int runUnblock(const Command& c);
int runInit(const Command& c);
int runRename(const Command& c);
int runImport(const Command& c);
int runExport(const Command& c);
int runDelete(const Command& c);
int runRequest(const Command& c);
int runDiag(const Command& c);

// Dispatches on options.command.
int runCommand(const Command& c);

} // namespace cv5::cli
