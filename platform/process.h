#pragma once
// The process list and orderly termination, in place of the Toolhelp snapshot and TerminateProcess.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cv5::platform {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parentPid = 0;
    // The owner's user id (a uid_t on Linux); Windows has none and gives the process's session id.
    std::uint32_t uid = 0;
    // The name the program was started under: basename of argv[0], else of the executable, else the
    // kernel's (15-character) command name. argv[0] comes first so that a program installed under two
    // names (a link) is listed under the name it was started with.
    std::string imageName;
};

// A snapshot of the running processes (ended ones awaiting their parent are left out), by pid.
std::vector<ProcessEntry> listProcesses();

// Image names compare without regard to ASCII case, as Windows compares them.
bool sameImageName(std::string_view a, std::string_view b);

pid_t selfPid();

enum class TerminateResult {
    Ended,        // the process is gone
    StillRunning, // it ignored SIGTERM for the whole timeout (and no SIGKILL was asked for)
    NotFound,
    NotPermitted, // another user's process, or the caller itself
    Failed,
};

// Ends a process of the same user in an orderly way: SIGTERM, then waits up to timeout for it to end;
// only when killAfterTimeout is set does it follow with SIGKILL. Another user's process is refused
// even when the caller could signal it (root). The caller itself is refused: it should just exit.
TerminateResult terminateProcess(pid_t pid, std::chrono::milliseconds timeout, bool killAfterTimeout = false);

} // namespace cv5::platform
