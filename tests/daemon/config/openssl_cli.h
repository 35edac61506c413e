// The openssl command line as an independent producer and consumer of settings files.
#pragma once

#include "config_env.h"
#include "process_spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace cv5test {

inline std::string hexKey(const cv5::daemon::SettingsKey& key) {
    std::string hex;
    char byte[3];
    for (std::uint8_t b : key) {
        std::snprintf(byte, sizeof byte, "%02X", b);
        hex += byte;
    }
    return hex;
}

// "openssl enc -des-ede -nopad" over whole blocks: encrypt or decrypt in into out. The exit code.
inline int opensslDesEde(bool encrypt, const std::filesystem::path& in, const std::filesystem::path& out,
                         const cv5::daemon::SettingsKey& key) {
    const std::string openssl = findOnPath("openssl");
    if (openssl.empty()) {
        ADD_FAILURE() << "the openssl program is not installed (scripts/deps.sh installs it)";
        return -1;
    }
    std::vector<std::string> args = {"enc", encrypt ? "-e" : "-d", "-des-ede", "-nopad",    "-K", hexKey(key),
                                     "-in", in.string(),           "-out",     out.string()};
    const pid_t pid = spawnProcess(openssl, args, environmentWith({}));
    if (pid < 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace cv5test
