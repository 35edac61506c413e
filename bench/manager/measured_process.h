// A program run through bench_measured_run, which reports the program's own CPU time and peak memory: a
// child started straight from a benchmark would carry over the benchmark's size as its peak.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process_spawn.h"

namespace cv5bench {

// The median of a run's figures; 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Measured {
    bool ok = false;    // ran and ended with exit code 0
    double wallMs = 0;  // from the start to the end, or to what the caller marked
    double cpuMs = 0;   // the program's user + system time, start to end
    double peakMib = 0; // the program's peak resident memory
    std::string out;    // its standard output, when captured
};

class MeasuredProcess {
public:
    // Starts program with args and exactly the env entries; its standard error goes nowhere, its standard
    // output too unless captured.
    MeasuredProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, bool captureOutput = false) {
        char tmpl[] = "/tmp/cv5-bench-measured-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd >= 0)
            ::close(fd);
        result_ = tmpl;
        std::vector<std::string> launcherArgs{result_, program};
        launcherArgs.insert(launcherArgs.end(), args.begin(), args.end());
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        int pipeFds[2] = {-1, -1};
        if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0)
            pipeFds[0] = pipeFds[1] = -1;
        start_ = std::chrono::steady_clock::now();
        pid_ = cv5test::spawnProcess(cv5test::binPath("bench_measured_run"), launcherArgs, env, -1,
                                     pipeFds[1] >= 0 ? pipeFds[1] : devNull, devNull);
        if (pipeFds[1] >= 0)
            ::close(pipeFds[1]);
        ::close(devNull);
        out_ = pipeFds[0];
    }
    ~MeasuredProcess() {
        if (out_ >= 0)
            ::close(out_);
        std::error_code ec;
        std::filesystem::remove(result_, ec);
    }
    MeasuredProcess(const MeasuredProcess&) = delete;
    MeasuredProcess& operator=(const MeasuredProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // False once the program has ended (it is then reaped: finish() still gives its figures).
    bool running() {
        if (pid_ <= 0 || ended_)
            return false;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_)
            ended_ = true;
        return !ended_;
    }
    // The wall time reported is from the start to now instead of to the end.
    void markWall() { marked_ = std::chrono::steady_clock::now(); }

    // Waits for the end and reads the figures.
    Measured finish() {
        Measured m;
        if (pid_ <= 0)
            return m;
        if (out_ >= 0) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;)
                m.out.append(buffer, static_cast<std::size_t>(n));
        }
        if (!ended_ && ::waitpid(pid_, &status_, 0) != pid_)
            return m;
        ended_ = true;
        const auto end = marked_ ? *marked_ : std::chrono::steady_clock::now();
        m.wallMs = std::chrono::duration<double, std::milli>(end - start_).count();
        long peakKib = 0;
        if (FILE* in = std::fopen(result_.c_str(), "r")) {
            if (std::fscanf(in, "%lf %ld", &m.cpuMs, &peakKib) != 2)
                m.cpuMs = 0;
            std::fclose(in);
        }
        m.peakMib = static_cast<double>(peakKib) / 1024.0;
        m.ok = m.cpuMs > 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
        return m;
    }

private:
    std::string result_;
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::chrono::steady_clock::time_point> marked_;
};

} // namespace cv5bench
