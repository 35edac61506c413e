/*
 * Derives every storage path from environment variables with fixed defaults, and checks folder
 * ownership and modes. The runtime folder is handed out only after the /tmp fallback passes
 * isPrivateDir. safeFileName turns any text into one component for the folders built here.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv5::platform {
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so HOME= falls through to the password database.
const char* envValue(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// XDG variables count only when they hold an absolute path.
const char* absoluteEnv(const char* name) {
    const char* v = envValue(name);
    return (v && v[0] == '/') ? v : nullptr;
}

fs::path homeDir() {
    if (const char* h = absoluteEnv("HOME"))
        return h;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

} // namespace

fs::path machineRoot() {
    // Unlike the XDG variables, CV5_ROOT may be relative; it then resolves against the working
    // folder.
    const char* r = envValue("CV5_ROOT");
    return r ? fs::path(r) : fs::path("/");
}

fs::path registryFile() {
    return machineRoot() / "etc" / "corvalin-cv5" / "HKLM.reg";
}

fs::path programFilesDir() {
    return machineRoot() / "opt";
}

fs::path userDataDir() {
    const char* d = absoluteEnv("XDG_DATA_HOME");
    fs::path base = d ? fs::path(d) : homeDir() / ".local" / "share";
    return base / "corvalin-cv5";
}

bool isPrivateDir(const fs::path& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return false;
    // lstat does not follow links, so a symlink to a directory fails S_ISDIR. The 077 mask rejects
    // any group or other bit, so mode 0750 fails.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool isOwnedDir(const fs::path& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return false;
    // Only group and other write bits (022) matter here, so mode 0755 passes where isPrivateDir
    // would refuse it.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

fs::path runtimeDir() {
    if (const char* d = absoluteEnv("XDG_RUNTIME_DIR"))
        return fs::path(d) / "corvalin-cv5";
    // Without a session runtime folder, use one in /tmp; another user may have planted it first,
    // so it is only used when it really is ours and private.
    fs::path base = "/tmp/cv5-runtime-" + std::to_string(geteuid());
    // EEXIST is accepted because the folder may be left from an earlier run, but it must then pass
    // isPrivateDir; the corvalin-cv5 subfolder itself is not created here.
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    if (!isPrivateDir(base))
        return {};
    return base / "corvalin-cv5";
}

fs::path certStoreDir(std::string_view storeName) {
    return userDataDir() / "certstores" / safeFileName(storeName);
}

fs::path vtokenDir() {
    if (const char* d = envValue("CV5_VTOKEN_DIR"))
        return d;
    return userDataDir() / "vtoken";
}

bool ensureDir(const fs::path& dir, mode_t mode) {
    if (dir.empty())
        return false;
    struct stat st {};
    // stat follows links, so an existing symlink to a directory counts. Recursion stops at the
    // root, whose parent_path equals itself.
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !ensureDir(parent, mode))
        return false;
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string safeFileName(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || c == '.';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // Every other byte becomes % and two upper-case hex digits; for example, "a/b" gives
            // "a%2Fb" and a space gives "%20".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // "." and ".." are made only of allowed bytes; encode their dots so they never name a folder link.
    if (out.empty())
        out = "%";
    else if (out == "." || out == "..")
        out = (out.size() == 1) ? "%2E" : "%2E%2E";
    // Names over 200 bytes keep their first 150 bytes and get "~" plus a 16-digit hex hash of the
    // original text, 167 bytes in all.
    if (out.size() > 200) {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : name) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, 150) + tail;
    }
    return out;
}

} // namespace cv5::platform
