/*
 * Finds programs built beside the tests and starts them with posix_spawn, with an explicit
 * environment and optional redirection of the three standard streams. environmentWith copies the
 * process environment into a sorted map, applies the overrides and flattens it back into
 * NAME=value strings, which spawnProcess takes as env. pointers turns such string vectors into the
 * null-terminated char* arrays posix_spawn needs. Those arrays point into local string copies that
 * must outlive the spawn call.
 */
#include "process_spawn.h"

#include <spawn.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace cv5test {

std::string binPath(const std::string& name) {
    if (const char* dir = std::getenv("CV5_BIN_DIR"); dir && *dir)
        return std::string(dir) + "/" + name;
    std::error_code ec;
    // If the link cannot be read, self stays empty and the result is name alone, relative to the
    // working directory.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / name).string();
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Entries without '=' are dropped. An override replaces an inherited value of the same
        // name.
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides)
        merged[k] = v;
    std::vector<std::string> entries;
    entries.reserve(merged.size());
    for (const auto& [k, v] : merged)
        entries.push_back(k + "=" + v);
    return entries;
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

pid_t spawnProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, int stdinFd, int stdoutFd, int stderrFd) {
    // Non-const local copies are needed because data() must give char* for argv and envp, and they
    // outlive posix_spawn.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = env;
    std::vector<char*> argv = pointers(argStrings);
    std::vector<char*> envp = pointers(envStrings);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        errno = rc;
        return -1;
    }
    const int fds[3] = {stdinFd, stdoutFd, stderrFd};
    // Each given descriptor is duplicated onto 0, 1 or 2 in the child, and -1 leaves that stream
    // inherited.
    for (int target = 0; target < 3; ++target)
        if (fds[target] >= 0)
            posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    pid_t pid = -1;
    // program is used as a path with no PATH search. posix_spawn returns its error instead of
    // setting errno, so it is copied there.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

} // namespace cv5test
