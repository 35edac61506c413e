// Tells a reader of the token folder whether anything there may have changed since it last looked,
// with one read of an inotify descriptor instead of a look at the folder and the shared counter on
// every call. A watch that cannot be set up is absent and the caller looks every time. Not seen: a
// write through a shared mapping or through a hard link outside the folder, and a mount over a folder
// on the path.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cv5::vtoken {

class ChangeWatch {
public:
    enum class Seen {
        Nothing, // no write, rename or removal in the folder, and the path still leads to it
        Changed, // something in the folder was written, made, removed or renamed
        Moved,   // the folder or a folder on its path was removed, renamed or replaced: watch anew
    };

    // Null when the folder's path is relative, its file system may change without telling the kernel
    // here (network and user-space file systems), or inotify cannot be had.
    static std::unique_ptr<ChangeWatch> open(const std::filesystem::path& dir);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Takes every event queued so far. Moved also after a fork: the child shares the parent's queue,
    // and reading it would take the parent's events away.
    Seen poll();

private:
    ChangeWatch(int fd, unsigned epoch) : fd_(fd), epoch_(epoch) {}

    struct Watched {
        int wd;
        std::string next; // the name on the path inside this folder; empty for the token folder itself
    };
    int fd_;
    unsigned epoch_;
    std::vector<Watched> watched_;
};

} // namespace cv5::vtoken
