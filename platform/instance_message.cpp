/*
 * Lets processes of one user exchange small messages named by text. A name maps to a numeric id
 * and to a folder under the runtime folder. Each InstanceReceiver binds its own datagram socket
 * file in that folder, and broadcastMessage sends one fixed 32-byte Frame to every socket file it
 * finds there, deleting files that no live receiver holds. A broadcast reaches only receivers that
 * already exist. readMessage and waitMessage drain a receiver's queue and keep only frames from
 * the same user with the right magic and id.
 */
#include "platform/instance.h"
#include "platform/paths.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace cv5::platform {
namespace {

constexpr std::uint32_t kMagic = 0x4D355643; // "CV5M"

// The frame on the wire; fixed size, host byte order (sender and receiver share the machine).
struct Frame {
    std::uint32_t magic;
    std::uint32_t id;
    std::uint64_t wParam;
    std::int64_t lParam;
    std::int32_t senderPid;
    std::uint32_t reserved;
};
// The sizes add up to 4+4+8+8+4+4 = 32 with no padding, so a receiver can require n == sizeof
// frame exactly.
static_assert(sizeof(Frame) == 32);

// Only ASCII a to z are upper-cased, so "Ready" and "READY" give the same id and folder, while
// other bytes pass unchanged.
std::string foldedName(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The path is copied with its terminator into a zeroed sun_path, so its length must be below the
// field size: with 108 bytes, a 107-byte path fits and a 108-byte one returns false.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Socket names are "<pid>-<n>.sock"; a receiver whose process is gone left a stale one.
bool ownerGone(const std::string& fileName) {
    // strtol stops at the '-', so "1234-0.sock" yields 1234. A name without leading digits yields
    // 0 and is never judged gone. Signal 0 only probes, and only ESRCH counts as gone, so EPERM
    // keeps the file.
    const long pid = std::strtol(fileName.c_str(), nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::atomic<int> g_receiverCount{0};

} // namespace

std::uint32_t registerMessage(std::string_view name) {
    if (name.empty())
        return 0;
    // FNV-1a over the case-folded name, folded into the range of registered window messages.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : foldedName(name)) {
        h ^= c;
        h *= 16777619u;
    }
    // h % 0x4000 lies in 0..0x3FFF, so ids span 0xC000..0xFFFF and are never the 0 that marks an
    // empty name. For example, h = 0x12345 gives 0x2345 and the id 0xE345.
    return 0xC000u + (h % 0x4000u);
}

std::filesystem::path messageFolder(std::string_view name) {
    const std::filesystem::path dir = runtimeDir();
    if (dir.empty())
        return {};
    // Socket paths must fit in sockaddr_un (108 bytes), so the folder is named by a hash of the
    // case-folded name rather than by the name itself.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : foldedName(name)) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    // This is the same xor-multiply hash at 64 bits, printed as 16 zero-padded hex digits, so the
    // folder name is always "msg-" plus 16 characters, however long the name.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return dir / (std::string("msg-") + hex);
}

std::string encodeInstanceFrame(std::uint32_t id, std::uint64_t wParam, std::int64_t lParam) {
    const Frame frame{kMagic, id, wParam, lParam, static_cast<std::int32_t>(::getpid()), 0};
    return std::string(reinterpret_cast<const char*>(&frame), sizeof frame);
}

int broadcastMessage(std::string_view name, std::uint64_t wParam, std::int64_t lParam) {
    const std::uint32_t id = registerMessage(name);
    const std::filesystem::path folder = messageFolder(name);
    if (id == 0 || folder.empty())
        return -1;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1; // nobody listens yet
    if (!isPrivateDir(folder))
        return -1;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return -1;
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        ::closedir(d);
        return -1;
    }
    const std::string frame = encodeInstanceFrame(id, wParam, lParam);
    int reached = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string fileName = e->d_name;
        // Only entries ending in ".sock" with at least one character before it are tried; ".",
        // ".." and other files are skipped.
        if (fileName.size() < 6 || fileName.compare(fileName.size() - 5, 5, ".sock") != 0)
            continue;
        const std::filesystem::path path = folder / fileName;
        sockaddr_un addr{};
        if (!fillAddress(path, addr))
            continue;
        ssize_t n;
        do {
            // MSG_DONTWAIT keeps a receiver with a full queue from stalling the loop. Its send
            // fails with EAGAIN, and it is neither counted nor removed. MSG_NOSIGNAL avoids
            // SIGPIPE, and EINTR repeats the same send.
            n = ::sendto(sock, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } while (n < 0 && errno == EINTR);
        // ECONNREFUSED means no socket is bound behind the file. Any other failure except EAGAIN
        // removes the file only when the pid in its name no longer exists.
        if (n == static_cast<ssize_t>(frame.size())) {
            ++reached;
        } else if (errno == ECONNREFUSED || (errno != EAGAIN && ownerGone(fileName))) {
            ::unlink(path.c_str()); // nobody is bound to it any more
        }
    }
    ::close(sock);
    ::closedir(d);
    return reached;
}

// Each early return leaves fd_ negative with failure_ set, so readMessage and waitMessage return
// false and the destructor removes nothing.
InstanceReceiver::InstanceReceiver(std::string_view name) : id_(registerMessage(name)) {
    const std::filesystem::path folder = messageFolder(name);
    if (id_ == 0 || folder.empty()) {
        failure_ = id_ == 0 ? "the message has no name" : "there is no usable runtime folder";
        return;
    }
    // The folder must pass the private check even after ensureDir, because ensureDir leaves an
    // existing folder's mode as it finds it.
    if (!ensureDir(folder, 0700) || !isPrivateDir(folder)) {
        failure_ = "the message folder " + folder.string() + " is not a private folder of this user";
        return;
    }
    // The socket is named "<pid>-<n>.sock", the form ownerGone parses; for example, the first
    // receiver of pid 4321 binds "4321-0.sock".
    path_ =
        folder / (std::to_string(::getpid()) + "-" + std::to_string(g_receiverCount.fetch_add(1)) + ".sock");
    sockaddr_un addr{};
    if (!fillAddress(path_, addr)) {
        failure_ = "the socket path " + path_.string() + " (" + std::to_string(path_.native().size()) +
                   " bytes and its terminator) does not fit the " + std::to_string(sizeof addr.sun_path) +
                   " bytes of a socket address (choose a shorter XDG_RUNTIME_DIR)";
        return;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        failure_ = std::string("cannot make a socket: ") + std::strerror(errno);
        return;
    }
    // The kernel attaches each sender's real credentials to what we receive.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        failure_ = std::string("cannot ask for the senders' credentials: ") + std::strerror(errno);
        ::close(fd);
        return;
    }
    ::unlink(path_.c_str()); // left by an earlier process with our pid
    // bind creates the socket file and fails if the path still exists, which is why the unlink
    // must come first.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        failure_ = "cannot listen on " + path_.string() + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    ::chmod(path_.c_str(), 0600);
    // fd_ is set only after every step worked, which the destructor and both readers test.
    fd_ = fd;
}

InstanceReceiver::~InstanceReceiver() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

bool InstanceReceiver::readMessage(InstanceMessage& out) {
    if (fd_ < 0)
        return false;
    // The loop runs until one acceptable frame is read or the queue is empty; every rejected
    // datagram is consumed and counted in dropped_.
    while (true) {
        Frame frame{};
        iovec iov{&frame, sizeof frame};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false; // EAGAIN: nothing waiting
        }
        // The last SCM_CREDENTIALS header of the exact length wins. Without one, cred stays null
        // and the datagram is treated as from another user.
        const ucred* cred = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len == CMSG_LEN(sizeof(ucred)))
                cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        const bool sameUser = cred && cred->uid == ::geteuid();
        // A datagram longer than Frame is cut to 32 bytes and flagged MSG_TRUNC, so it is rejected
        // even though n equals 32.
        const bool wellFormed = n == static_cast<ssize_t>(sizeof frame) && !(msg.msg_flags & MSG_TRUNC) &&
                                frame.magic == kMagic && frame.id == id_;
        if (!sameUser || !wellFormed) {
            ++dropped_;
            continue;
        }
        out = InstanceMessage{frame.id, frame.wParam, frame.lParam, frame.senderPid};
        return true;
    }
}

// Queued messages return at once because it reads first; after that it polls for the time left and
// reads again, whatever poll reports. A zero or negative timeout gives exactly one read.
bool InstanceReceiver::waitMessage(InstanceMessage& out, std::chrono::milliseconds timeout) {
    if (fd_ < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (readMessage(out))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

} // namespace cv5::platform
