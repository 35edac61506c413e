/*
 * Drives SoftHSM2 for the bridge tests. The constructor writes a private configuration and points
 * SOFTHSM2_CONF at it until destruction, so every tool started later sees the same token folder
 * through the inherited environment. chooseModules writes the registry values that the module
 * loader reads. run starts a tool, captures its combined output in output_ and reports success by
 * exit status. initToken, deleteToken and writeObject are argument lists passed to run.
 */
#include "softhsm.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/registry.h"
#include "process_spawn.h"

namespace cv5test {

namespace fs = std::filesystem;

SoftHsm::SoftHsm(const fs::path& dir) {
    fs::create_directories(dir / "tokens");
    const fs::path conf = dir / "softhsm2.conf";
    // Tokens live in the file backend under dir/tokens, and only errors are logged.
    std::ofstream(conf) << "directories.tokendir = " << (dir / "tokens").string()
                        << "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
    // The old value is kept only when one was set, so the destructor can tell restoring from
    // unsetting.
    if (const char* old = std::getenv("SOFTHSM2_CONF"))
        savedConf_ = old;
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

SoftHsm::~SoftHsm() {
    if (savedConf_)
        ::setenv("SOFTHSM2_CONF", savedConf_->c_str(), 1);
    else
        ::unsetenv("SOFTHSM2_CONF");
}

bool SoftHsm::available() {
    return fs::exists(kModule) && ::access("/usr/bin/softhsm2-util", X_OK) == 0 &&
           ::access("/usr/bin/pkcs11-tool", X_OK) == 0;
}

std::string SoftHsm::bridgePath() {
    return binPath("libcv5bridge.so");
}

bool SoftHsm::chooseModules(const std::string& pkcs11Module, const std::string& bridgeTarget) {
    using namespace cv5::platform;
    RegistryKey key;
    if (key.create(kProductKey) != kErrorSuccess)
        return false;
    // Each pair holds a reference to the caller's string. An empty value deletes its entry. The
    // loop stops at the first failed write, which can leave the first value already changed.
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string&>{"PKCS11Module", pkcs11Module},
          {"BridgeTarget", bridgeTarget}}) {
        if (value.empty()) {
            key.deleteValue(name);
            continue;
        }
        // Each char is widened unchanged into a char16_t.
        if (key.setString(name, std::u16string(value.begin(), value.end())) != kErrorSuccess)
            return false;
    }
    return true;
}

bool SoftHsm::run(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    // The child's stdout and stderr both go to the pipe. The parent closes its own write end at
    // once, so that read sees end of file when the child exits.
    const pid_t pid = spawnProcess(program, args, environmentWith({}), -1, fds[1], fds[1]);
    ::close(fds[1]);
    output_.clear();
    char buf[512];
    // The pipe is drained before waitpid, so a child that fills the pipe cannot stall while the
    // parent waits.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        output_.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The spawn result is checked only after both descriptors are closed, so a failed spawn leaks
    // neither.
    if (pid < 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit with status 0 counts as success. Death by a signal is failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SoftHsm::initToken(const std::string& label, const std::string& soPin, const std::string& userPin) {
    return run("/usr/bin/softhsm2-util",
               {"--init-token", "--free", "--label", label, "--so-pin", soPin, "--pin", userPin});
}

bool SoftHsm::deleteToken(const std::string& label) {
    return run("/usr/bin/softhsm2-util", {"--delete-token", "--token", label});
}

bool SoftHsm::writeObject(const std::string& tokenLabel, const std::string& derFile, const std::string& type,
                          const std::string& idHex, const std::string& label, const std::string& userPin) {
    return run("/usr/bin/pkcs11-tool",
               {"--module", kModule, "--token-label", tokenLabel, "--login", "--pin", userPin,
                "--write-object", derFile, "--type", type, "--id", idHex, "--label", label});
}

} // namespace cv5test
