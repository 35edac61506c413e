// Runs a program as the child of this small process and writes the child's CPU time (ms, user + system) and
// peak memory (KiB) to a file: "<cpu_ms> <peak_kib>". A peak read by the benchmark itself would be at least
// the benchmark's own size, which a child carries over from whoever started it, and a benchmark that built
// a token of 10,000 objects is large; this process is not.
// Usage: bench_measured_run RESULT_FILE PROGRAM [ARGS...]; the exit code is the program's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RESULT_FILE PROGRAM [ARGS...]\n", argv[0]);
        return 125;
    }
    const pid_t pid = ::fork();
    if (pid < 0)
        return 126;
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return 126;
    if (FILE* out = std::fopen(argv[1], "w")) {
        const double cpuMs = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        std::fprintf(out, "%.3f %ld\n", cpuMs, usage.ru_maxrss);
        std::fclose(out);
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
