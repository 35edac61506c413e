#include "daemon/cfgtool/cfgtool.h"

#include <cstring>
#include <filesystem>

#include "platform/atomic_file.h"

namespace cv5::daemon {

std::string writeFileAtomically(const std::string& file, const std::string& bytes) {
    namespace fs = std::filesystem;
    const fs::path target(file);
    const int err = platform::replaceFileAtomically(target, bytes, 0644);
    if (err == 0)
        return {};
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    return "cannot write " + file + " through a temporary file in " + folder.string() + ": " +
           std::strerror(err);
}

} // namespace cv5::daemon
