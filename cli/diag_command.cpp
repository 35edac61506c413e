#include "cli/commands.h"
#include "cli/exit_codes.h"
namespace cv5::cli {
int runDiag(const Command&) {
    return kExitOk;
}
} // namespace cv5::cli
