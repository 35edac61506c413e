// A child process with its standard output read line by line, killed and
// reaped on destruction.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv5test {

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next line of output, or nothing at end of output or after timeoutMs.
    std::optional<std::string> readLine(int timeoutMs = 60000);
    // Waits for the exit; the exit code, or -1 when killed.
    int wait();
    void kill(int signal);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace cv5test
