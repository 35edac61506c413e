#pragma once
// Runs a helper program (NSS's modutil) to its end: standard input empty, standard output and error
// captured together, ended with SIGKILL when it outlives its time.

#include <chrono>
#include <string>
#include <vector>

namespace cv5::integration {

struct ToolResult {
    bool started = false; // false: the program could not be started (output says why)
    bool timedOut = false;
    int exitCode = -1; // -1 when it did not exit normally
    std::string output;

    bool ok() const { return started && !timedOut && exitCode == 0; }
};

// program is searched in PATH when it holds no '/'. The environment is the caller's.
ToolResult runTool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout);

} // namespace cv5::integration
