/*
 * Runs external programs with a pipe for their input and one pipe for their combined output, and
 * gives each virtual-token test its own state directory through CV5_VTOKEN_DIR. SetUp must run
 * before the helpers: it creates the temporary folder and points the variable at it, and children
 * started by runProgram inherit it. TearDown restores or removes the variable before deleting the
 * folder. Each helper builds a cv5token command line, runs it and fails the current test, showing
 * the tool's output, when the exit code is not 0.
 */
#include "vtoken_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace cv5test {

// When a pipe cannot be made the result keeps exitCode -1 and empty output; when the program
// cannot start, exitCode stays -1 and output holds the reason.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input) {
    RunResult result;
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }

    // The child gets in[0] as stdin and out[1] as both stdout and stderr; errno is saved at once
    // because the close calls below may change it.
    const pid_t pid = spawnProcess(program, args, environmentWith(env), in[0], out[1], out[1]);
    const int spawnError = errno;
    // The parent drops its copies of the child's ends, so read sees end of file once the child
    // exits and the child sees end of input once in[1] closes.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        result.output = "cannot start " + program + ": " + std::strerror(spawnError);
        return result;
    }
    // Inputs are small (a few PIN lines), well under the pipe buffer.
    if (!input.empty()) {
        ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    // Closed even for empty input, so a program reading stdin is told that nothing more comes.
    close(in[1]);
    std::array<char, 4096> buf;
    // Reads until end of file or an error, retrying a read interrupted by a signal.
    for (;;) {
        ssize_t n = read(out[0], buf.data(), buf.size());
        if (n > 0) {
            result.output.append(buf.data(), static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void VTokenFixture::SetUp() {
    temp_ = std::make_unique<TempDir>("cv5vtoken");
    stateDir_ = (temp_->path() / "vtoken").string();
    // The earlier value is kept so TearDown can put it back.
    if (const char* old = std::getenv("CV5_VTOKEN_DIR")) {
        hadSavedDir_ = true;
        savedDir_ = old;
    }
    setenv("CV5_VTOKEN_DIR", stateDir_.c_str(), 1);
}

void VTokenFixture::TearDown() {
    if (hadSavedDir_)
        setenv("CV5_VTOKEN_DIR", savedDir_.c_str(), 1);
    else
        unsetenv("CV5_VTOKEN_DIR");
    temp_.reset();
}

RunResult VTokenFixture::run(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
    return runProgram(binPath("cv5token"), args, env);
}

void VTokenFixture::createToken(const std::string& serial, unsigned slot, const std::string& soPin,
                                const std::string& userPin, const std::string& label) {
    std::vector<std::string> args{"create", "--serial", serial, "--label", label};
    // With slot 0 no --slot is passed and the token is only created.
    if (slot != 0) {
        args.push_back("--slot");
        args.push_back(std::to_string(slot));
    }
    auto r = run(args, {{"CV5TOKEN_SO_PIN", soPin}, {"CV5TOKEN_USER_PIN", userPin}});
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

void VTokenFixture::insert(const std::string& serial, unsigned slot) {
    auto r = run({"insert", "--serial", serial, "--slot", std::to_string(slot)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

void VTokenFixture::remove(unsigned slot) {
    auto r = run({"remove", "--slot", std::to_string(slot)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

void VTokenFixture::setFault(const std::string& function, unsigned long code, unsigned count) {
    std::ostringstream hex;
    // The code goes to cv5token in hex, e.g. 256 becomes "0x100".
    hex << "0x" << std::hex << code;
    auto r = run({"fault", "--function", function, "--code", hex.str(), "--count", std::to_string(count)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

void VTokenFixture::clearFaults() {
    auto r = run({"fault", "--clear"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

std::string VTokenFixture::modulePath() const {
    return binPath("libcv5csp11.so");
}

} // namespace cv5test
