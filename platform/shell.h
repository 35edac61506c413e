#pragma once
// Starting programs and opening web pages, in place of ShellExecute/CreateProcess. Always an argument
// vector handed to exec: no shell ever sees the arguments.

#include <string>
#include <sys/types.h>
#include <vector>

namespace cv5::platform {

struct StartResult {
    pid_t pid = -1;
    int error = 0; // errno of the failure (exec, folder change, fork)
    explicit operator bool() const { return pid > 0; }
};

// Starts the program detached (own session, not our child, stdin from /dev/null, no inherited
// descriptors beyond 0-2). A program name without '/' is searched in PATH. workingDir may be empty.
StartResult startDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workingDir = {});

// Opens the address with the desktop's opener: "xdg-open <url>", or the program named by the
// environment variable CV5_URL_OPENER. The address is one argument, passed verbatim. An empty address
// or one starting with '-' (it would read as an option) is refused with EINVAL.
StartResult openUrl(const std::string& url);

} // namespace cv5::platform
