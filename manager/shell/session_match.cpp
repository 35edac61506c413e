/*
 * Compares this process's XDG_RUNTIME_DIR with the one another process had at start-up, read from
 * /proc/<pid>/environ. An unreadable environ, such as another user's or a vanished process, counts
 * as another session.
 */
#include "manager/shell/session_match.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace cv5::manager {
namespace {
// The value of XDG_RUNTIME_DIR in the process's start-up environment; nullopt when unset.
std::optional<std::string> runtimeDirOf(pid_t pid, bool& readable) {
    // Binary because entries are NUL-separated.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    // Keeps "cannot read" apart from "variable absent".
    readable = static_cast<bool>(in);
    if (!readable)
        return std::nullopt;
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "XDG_RUNTIME_DIR=";
    std::size_t start = 0;
    while (start < env.size()) {
        std::size_t end = env.find('\0', start);
        if (end == std::string::npos)
            end = env.size();
        // Matched only at an entry's start, so "A=1\0XDG_RUNTIME_DIR=/r\0" yields "/r".
        if (env.compare(start, key.size(), key) == 0)
            return env.substr(start + key.size(), end - start - key.size());
        start = end + 1;
    }
    return std::nullopt;
}
} // namespace

bool sameSession(pid_t pid) {
    bool readable = false;
    const std::optional<std::string> theirs = runtimeDirOf(pid, readable);
    if (!readable)
        return false;
    const char* ours = std::getenv("XDG_RUNTIME_DIR");
    // Unset on both sides counts as the same session; unset here but set there does not.
    if (!ours)
        return !theirs.has_value();
    return theirs && *theirs == ours;
}

} // namespace cv5::manager
