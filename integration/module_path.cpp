/*
 * Locates the token's module by trying its file name in each folder of the program search path, in
 * that order, and returning the canonical path of the first regular file found.
 */
#include "integration/module_path.h"

#include "platform/library.h"

namespace cv5::integration {

std::string moduleFileName() {
    return platform::moduleFileName("cv5csp11");
}

std::filesystem::path findModule() {
    for (const auto& dir : platform::programSearchPath()) {
        const std::filesystem::path candidate = std::filesystem::path(dir) / moduleFileName();
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec))
            return std::filesystem::canonical(candidate, ec);
    }
    return {};
}

} // namespace cv5::integration
