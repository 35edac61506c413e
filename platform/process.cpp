/*
 * Reads /proc to list processes and to stop one that belongs to this user. listProcesses builds a
 * ProcessEntry from each numeric entry's stat, status and image name. terminateProcess pins the
 * target with a pidfd where the kernel offers one, checks owner and state, sends SIGTERM, waits,
 * and may follow with SIGKILL. The start time read from stat ties later checks to the same
 * process, so a reused pid reads as ended.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace cv5::platform {
namespace {

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Parent pid and state from /proc/<pid>/stat; the command name may hold spaces and ')'.
bool readStat(pid_t pid, pid_t& ppid, char& state, unsigned long long& startTime) {
    // The name in parentheses may contain ')', so parsing starts after the last one. A missing or
    // empty file, as for a process that just ended, gives false.
    const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(stat.substr(close + 1));
    rest >> state >> ppid;
    std::string skip;
    // After state (field 3) and parent pid (field 4) come fields 5 to 21, which are read and
    // discarded, so the next value read is field 22.
    for (int field = 5; field < 22 && rest; ++field) // field 22 is the start time
        rest >> skip;
    rest >> startTime;
    return static_cast<bool>(rest);
}

bool readUid(pid_t pid, uid_t& uid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            unsigned long real = 0;
            if (fields >> real) {
                uid = static_cast<uid_t>(real);
                return true;
            }
        }
    }
    return false;
}

// Prefers the base name of argv[0]. With an empty command line it falls back to the exe link with
// any " (deleted)" suffix removed, and then to comm without its newline.
std::string imageNameOf(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string cmdline = readSmallFile(base + "/cmdline");
    if (!cmdline.empty()) {
        std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        if (!argv0.empty())
            return baseName(argv0);
    }
    char target[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string exe(target, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        return baseName(exe);
    }
    std::string comm = readSmallFile(base + "/comm");
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// An unreadable stat counts as ended, since the /proc entry vanishes once the process is reaped.
bool hasEnded(pid_t pid, unsigned long long startTime) {
    pid_t ppid = 0;
    char state = 0;
    unsigned long long start = 0;
    if (!readStat(pid, ppid, state, start))
        return true;
    // A zombie has ended; a different start time means the pid was reused.
    return state == 'Z' || state == 'X' || start != startTime;
}

// Waits for the end of the process: with a pidfd the kernel tells us; without one, poll /proc.
bool waitEnded(int pidfd, pid_t pid, unsigned long long startTime, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!hasEnded(pid, startTime)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            // A pidfd becomes readable when its process exits, so a positive poll ends the wait at
            // once. A timeout loops back to recheck, and the loop then returns false.
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0)
                return true;
        } else {
            // Without a pidfd, /proc is checked at least every 20 ms, and sooner when the deadline
            // is nearer.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
    return true;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int sendSignal(int pidfd, pid_t pid, int sig) {
#ifdef SYS_pidfd_send_signal
    // With a pidfd the signal reaches the pinned process even if its pid number was reused;
    // otherwise plain kill is used.
    if (pidfd >= 0)
        return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#endif
    (void)pidfd;
    return ::kill(pid, sig);
}

} // namespace

std::vector<ProcessEntry> listProcesses() {
    std::vector<ProcessEntry> list;
    DIR* d = ::opendir("/proc");
    if (!d)
        return list;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips non-numeric entries such as "self"; the end check also rejects names like "12a".
        if (pid <= 0 || *end != '\0')
            continue;
        ProcessEntry entry;
        entry.pid = static_cast<pid_t>(pid);
        char state = 0;
        unsigned long long start = 0;
        // A process that ended while we read, or ended and waits to be reaped, is left out.
        if (!readStat(entry.pid, entry.parentPid, state, start) || !readUid(entry.pid, entry.uid))
            continue;
        if (state == 'Z' || state == 'X')
            continue;
        entry.imageName = imageNameOf(entry.pid);
        list.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(list.begin(), list.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return list;
}

// Requires equal length and an ASCII-only case-insensitive match: "Foo.EXE" equals "foo.exe", but
// non-ASCII letters must match exactly.
bool sameImageName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

pid_t selfPid() {
    return ::getpid();
}

TerminateResult terminateProcess(pid_t pid, std::chrono::milliseconds timeout, bool killAfterTimeout) {
    if (pid <= 0)
        return TerminateResult::NotFound;
    // Pid 0 and negative pids, which kill would treat as process groups, return NotFound before
    // anything is signalled.
    if (pid == ::getpid())
        return TerminateResult::NotPermitted;
    // Pin the process first, so that a pid reused meanwhile cannot receive our signal.
    const int pidfd = pidfdOpen(pid);
    // Only ESRCH ends the call early. If pidfd_open is missing or fails for another reason, pidfd
    // stays negative, signals go by pid, and the Closer below skips the close.
    if (pidfd < 0 && errno == ESRCH)
        return TerminateResult::NotFound;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{pidfd};

    uid_t uid = 0;
    pid_t ppid = 0;
    char state = 0;
    unsigned long long start = 0;
    if (!readStat(pid, ppid, state, start) || !readUid(pid, uid))
        return TerminateResult::NotFound;
    // Only processes whose uid matches this process's effective uid are signalled; a zombie is
    // reported Ended without a signal.
    if (uid != ::geteuid())
        return TerminateResult::NotPermitted;
    if (state == 'Z' || state == 'X')
        return TerminateResult::Ended;

    // ESRCH here means the process vanished between the checks and the signal, which counts as
    // Ended. EPERM maps to NotPermitted, and any other error to Failed.
    if (sendSignal(pidfd, pid, SIGTERM) != 0)
        return errno == ESRCH ? TerminateResult::Ended
                              : (errno == EPERM ? TerminateResult::NotPermitted : TerminateResult::Failed);
    if (waitEnded(pidfd, pid, start, timeout))
        return TerminateResult::Ended;
    // With killAfterTimeout false, a process still alive at the deadline is left running and
    // reported StillRunning.
    if (!killAfterTimeout)
        return TerminateResult::StillRunning;
    // ESRCH means the process ended just before SIGKILL, so the final wait then finds it gone.
    if (sendSignal(pidfd, pid, SIGKILL) != 0 && errno != ESRCH)
        return TerminateResult::Failed;
    // SIGKILL cannot be ignored; the wait only covers the kernel tearing the process down.
    return waitEnded(pidfd, pid, start, std::chrono::seconds(30)) ? TerminateResult::Ended
                                                                  : TerminateResult::Failed;
}

} // namespace cv5::platform
