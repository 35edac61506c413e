// The environment for a program from outside the build (openssl, modutil, ssh-keygen...) that loads one of
// our instrumented modules: it must run with the sanitizer runtimes the module was built with, the ones
// this process runs with, preloaded (the clients' own leaks are not ours to report).
#pragma once

#include <algorithm>
#include <link.h>
#include <map>
#include <string>
#include <vector>

namespace cv5test {

inline std::map<std::string, std::string> clientEnvironment(std::map<std::string, std::string> env = {}) {
#if defined(__SANITIZE_ADDRESS__)
    std::vector<std::string> runtimes;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("/libasan.so") != std::string::npos ||
                name.find("/libubsan.so") != std::string::npos)
                static_cast<std::vector<std::string>*>(data)->push_back(name);
            return 0;
        },
        &runtimes);
    // The address sanitizer's runtime must come first.
    std::sort(runtimes.begin(), runtimes.end(), [](const std::string& a, const std::string& b) {
        return (a.find("/libasan.so") != std::string::npos) > (b.find("/libasan.so") != std::string::npos);
    });
    std::string preload;
    for (const auto& r : runtimes)
        preload += (preload.empty() ? "" : ":") + r;
    env["LD_PRELOAD"] = preload;
    env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
    return env;
}

} // namespace cv5test
