#pragma once
// Runs the manager program as a separate process for the process tests.

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class ManagerProcess {
public:
    ManagerProcess() = default;
    ~ManagerProcess(); // kills and reaps a process that is still running
    ManagerProcess(const ManagerProcess&) = delete;
    ManagerProcess& operator=(const ManagerProcess&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
    pid_t pid() const { return pid_; }
    // Still running (not yet reaped).
    bool running();
    // Waits up to timeoutMs for the end; true with the wait status when it ended.
    bool waitExit(int timeoutMs, int& status);

private:
    pid_t pid_ = -1;
};

// Waits up to timeoutMs for a file to exist.
bool waitForFile(const std::string& path, int timeoutMs);
