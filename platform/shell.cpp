#include "platform/shell.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace cv5::platform {
namespace {

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

size_t readAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

struct Report {
    char kind; // 'P': pid of the started program, 'E': errno of a failure
    int value;
};

// Runs in the grandchild after fork: only async-signal-safe calls.
[[noreturn]] void execChild(int reportFd, const char* program, char* const argv[], const char* dir) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        if (devNull > 2)
            ::close(devNull);
    }
    if (dir && ::chdir(dir) != 0) {
        Report r{'E', errno};
        writeAll(reportFd, &r, sizeof r);
        ::_exit(127);
    }
    // Nothing of ours but stdin/stdout/stderr reaches the program (the report pipe closes on exec too).
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
#endif
    if (std::strchr(program, '/'))
        ::execv(program, argv);
    else
        ::execvp(program, argv);
    Report r{'E', errno};
    writeAll(reportFd, &r, sizeof r);
    ::_exit(127);
}

} // namespace

StartResult startDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workingDir) {
    StartResult result;
    if (program.empty()) {
        result.error = EINVAL;
        return result;
    }
    // Everything the children need is built before fork: no allocation happens after it.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* dir = workingDir.empty() ? nullptr : workingDir.c_str();

    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        result.error = errno;
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        return result;
    }
    if (child == 0) {
        ::close(pipeFd[0]);
        ::setsid();
        // The second fork leaves the program to init, so it never becomes our zombie.
        const pid_t grandchild = ::fork();
        if (grandchild == 0)
            execChild(pipeFd[1], program.c_str(), argv.data(), dir);
        Report r = grandchild > 0 ? Report{'P', grandchild} : Report{'E', errno};
        writeAll(pipeFd[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(pipeFd[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The child reports the program's pid (or its fork error); the program reports only a failed
    // exec. The two may arrive in either order; end of file means exec succeeded.
    Report reports[2]{};
    int count = 0;
    while (count < 2 && readAll(pipeFd[0], &reports[count], sizeof(Report)) == sizeof(Report))
        ++count;
    ::close(pipeFd[0]);
    pid_t pid = -1;
    int error = count == 0 ? ECHILD : 0;
    for (int i = 0; i < count; ++i) {
        if (reports[i].kind == 'P')
            pid = reports[i].value;
        else
            error = reports[i].value;
    }
    if (error == 0 && pid > 0)
        result.pid = pid;
    else
        result.error = error != 0 ? error : ECHILD;
    return result;
}

StartResult openUrl(const std::string& url) {
    if (url.empty() || url.front() == '-') {
        StartResult r;
        r.error = EINVAL;
        return r;
    }
    const char* opener = std::getenv("CV5_URL_OPENER");
    return startDetached((opener && *opener) ? opener : "xdg-open", {url});
}

} // namespace cv5::platform
