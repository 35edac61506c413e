/*
 * Runs cv5cfg: hands the arguments after the program name to runCfgTool with the standard streams
 * and returns its exit code.
 */
#include "daemon/cfgtool/cfgtool.h"

#include <iostream>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int rc = cv5::daemon::runCfgTool(args, std::cin, std::cout, std::cerr);
    std::cout.flush();
    return rc;
}
