#include "vtoken/core/change_watch.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace cv5::vtoken {

namespace {

// Raised in a forked child: descriptors made before it are shared with the parent.
std::atomic<unsigned> forkEpoch{0};

// Closing an inotify descriptor waits for the kernel's grace period (milliseconds): descriptors of
// watches that ended are kept here, without watches, for the next one.
constexpr size_t kKept = 4;
struct Slot {
    std::atomic<int> fd{-1};
};
Slot kept[kKept];

// Closed at unload, so that loading the module again and again keeps no instances of the user's
// small allowance.
__attribute__((destructor)) void closeKept() {
    for (auto& slot : kept)
        if (int fd = slot.fd.exchange(-1); fd >= 0)
            close(fd);
}

void forgetKeptInChild() {
    forkEpoch.fetch_add(1, std::memory_order_relaxed);
    // Only this thread runs in the child; closing a shared descriptor does not touch the parent's.
    closeKept();
}

int takeKept() {
    for (auto& slot : kept)
        if (int fd = slot.fd.exchange(-1); fd >= 0)
            return fd;
    return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void drain(int fd) {
    alignas(inotify_event) char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

void giveBack(int fd) {
    drain(fd); // the removals' own IN_IGNORED
    for (auto& slot : kept) {
        int empty = -1;
        if (slot.fd.compare_exchange_strong(empty, fd))
            return;
    }
    close(fd);
}

// File systems whose every change, from any process of this machine, reaches inotify. A network
// file system does not report another machine's writes.
bool reportsEveryChange(const std::filesystem::path& dir) {
    struct statfs fs {};
    if (statfs(dir.c_str(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0x858458F6: // ramfs
    case 0xF2F52010: // f2fs
    case 0x2FC12FC1: // zfs
        return true;
    default:
        return false;
    }
}

constexpr uint32_t kFolderEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// On the folders above it only the entries on the path matter, and the folders themselves.
constexpr uint32_t kPathEvents =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::open(const std::filesystem::path& dir) {
    static const bool registered = pthread_atfork(nullptr, nullptr, &forgetKeptInChild) == 0;
    if (!registered || dir.empty() || !dir.is_absolute() || !reportsEveryChange(dir))
        return nullptr;
    const std::filesystem::path path = dir.lexically_normal();
    const int fd = takeKept();
    if (fd < 0)
        return nullptr;
    std::unique_ptr<ChangeWatch> watch(new ChangeWatch(fd, forkEpoch.load(std::memory_order_relaxed)));
    // Every folder from the root down, each watched for the name of the next one on the path.
    std::filesystem::path prefix;
    std::vector<std::string> names;
    for (const auto& part : path)
        if (!part.empty())
            names.push_back(part.string());
    for (size_t i = 0; i < names.size(); ++i) {
        prefix /= names[i];
        const bool last = i + 1 == names.size();
        const int wd = inotify_add_watch(fd, prefix.c_str(), last ? kFolderEvents : kPathEvents);
        if (wd < 0)
            return nullptr; // the destructor hands the descriptor back
        watch->watched_.push_back({wd, last ? std::string() : names[i + 1]});
    }
    return watch;
}

ChangeWatch::~ChangeWatch() {
    if (epoch_ != forkEpoch.load(std::memory_order_relaxed)) {
        // The parent's watches: removing them here would remove them there.
        close(fd_);
        return;
    }
    for (const auto& w : watched_)
        inotify_rm_watch(fd_, w.wd);
    giveBack(fd_);
}

ChangeWatch::Seen ChangeWatch::poll() {
    if (epoch_ != forkEpoch.load(std::memory_order_relaxed))
        return Seen::Moved;
    alignas(inotify_event) char buf[4096];
    Seen seen = Seen::Nothing;
    for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return seen;
        if (n <= 0)
            return Seen::Moved;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW)
                seen = Seen::Moved;
            for (const auto& w : watched_) {
                if (w.wd != e->wd)
                    continue;
                const bool self = e->len == 0 || (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED |
                                                             IN_UNMOUNT)) != 0;
                if (w.next.empty()) {
                    if (self)
                        seen = Seen::Moved;
                    else if (seen == Seen::Nothing)
                        seen = Seen::Changed;
                } else if (self || std::strcmp(e->name, w.next.c_str()) == 0) {
                    seen = Seen::Moved;
                }
            }
        }
    }
}

} // namespace cv5::vtoken
