// Starting programs built next to the tests (tests and benchmarks alike): no
// GoogleTest here, so a benchmark can compile this file on its own.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace cv5test {

// Path of a program or library built next to the tests ($CV5_BIN_DIR, else
// the folder of the running executable).
std::string binPath(const std::string& name);

// The current environment as "NAME=value" entries, with overrides replacing
// or adding variables.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

// Starts program (also its argv[0]) with args and exactly the env entries.
// A descriptor of -1 leaves that stream inherited. The pid, or -1 with errno
// set to the reason.
pid_t spawnProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, int stdinFd = -1, int stdoutFd = -1,
                   int stderrFd = -1);

} // namespace cv5test
