#pragma once
// Runs a helper program (NSS's modutil) to its end: standard input empty, standard output and error
// captured together, ended with SIGKILL when it outlives its time.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace cv5::integration {

struct ToolResult {
    bool started = false; // false: the program could not be started (output says why)
    bool timedOut = false;
    bool stopped = false; // ended early because the caller asked
    int exitCode = -1;    // -1 when it did not exit normally
    std::string output;

    bool ok() const { return started && !timedOut && !stopped && exitCode == 0; }
};

// program is searched in PATH when it holds no '/'. The environment is the caller's. When stop is given
// and becomes true, the program is ended at once (looked at every 50 ms).
ToolResult runTool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout, const std::atomic<bool>* stop = nullptr);

} // namespace cv5::integration
