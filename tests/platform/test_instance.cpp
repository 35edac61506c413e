/*
 * Tests the single-instance machinery. It covers a named lock that one holder owns at a time,
 * across threads and forked processes, and that is released even when its holder is killed. It
 * also covers registered message ids, and receivers that collect datagrams broadcast to a per-name
 * folder. Each test runs under its own TempEnv. Forked children report back through Pipe bytes and
 * their exit codes, and use _exit so the parent's gtest state is not torn down twice.
 */
#include "platform/instance.h"
#include "platform/paths.h"
#include "temp_env.h"

#include <csignal>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cv5::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const kName = "{0DA2708E-5114-41b5-80D8-719B76E078FB}_certmoor_single_instance";
const char* const kMsgName = "{0DA2708E-5114-41b5-80D8-719B76E078FB}_certmoor_single_instance_msgid";
// Waits are bounded, so a lost message fails the test instead of hanging it.
constexpr auto kGenerous = 30s;

// A pipe for "ready"/result bytes between a test and its child processes.
struct Pipe {
    // fd[0] is the read end and fd[1] the write end. get blocks until a byte arrives and yields
    // '\0' on end of file or error, so an assertion on 'y' then fails.
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void put(char c) const { EXPECT_EQ(::write(fd[1], &c, 1), 1); }
    char get() const {
        char c = 0;
        return ::read(fd[0], &c, 1) == 1 ? c : '\0';
    }
};

// Returns the exit code for a normal exit, 100 plus the signal number for a killed child (SIGKILL
// gives 109), and -1 if waitpid fails.
int waitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Sends arbitrary bytes as one datagram, bypassing the frame encoder, so receivers can be fed
// malformed input. The path is cut to leave room for the terminator.
void sendRaw(const fs::path& socketPath, const std::string& bytes) {
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(s);
}

class Instance : public ::testing::Test {
protected:
    cv5::test::TempEnv env;
};

} // namespace

TEST_F(Instance, MutexIsExclusiveWithinAndAcrossProcesses) {
    auto first = std::make_unique<NamedMutex>(kName);
    ASSERT_TRUE(first->owned()) << first->errorNumber();
    EXPECT_FALSE(first->alreadyExisted());
    {
        // A second lock with the same name in the same process neither owns it nor fails. It
        // reports alreadyExisted, while a lock with another name is owned.
        NamedMutex second(kName);
        EXPECT_FALSE(second.owned());
        EXPECT_TRUE(second.alreadyExisted());
        NamedMutex other("another name");
        EXPECT_TRUE(other.owned());
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        NamedMutex inChild(kName);
        // The child's exit code carries whether it saw the lock as already held.
        _exit(inChild.alreadyExisted() ? 0 : 1);
    }
    EXPECT_EQ(waitExit(pid), 0);
    first.reset();
    NamedMutex again(kName);
    EXPECT_TRUE(again.owned());
}

TEST_F(Instance, KilledHolderReleasesTheMutex) {
    Pipe ready;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        NamedMutex held(kName);
        ready.put(held.owned() ? 'y' : 'n');
        for (;;)
            ::pause();
    }
    ASSERT_EQ(ready.get(), 'y');
    // This temporary lock is destroyed at the end of the statement, so it does not hold the name
    // afterwards.
    EXPECT_TRUE(NamedMutex(kName).alreadyExisted());
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitExit(pid), 100 + SIGKILL);
    NamedMutex after(kName);
    EXPECT_TRUE(after.owned());
}

TEST_F(Instance, MutexNamesCannotLeaveTheRuntimeFolder) {
    // The ".." parts must not move the lock file. Exactly one entry must appear, directly inside
    // the runtime folder.
    NamedMutex m("../../escape/..");
    ASSERT_TRUE(m.owned());
    const fs::path dir = runtimeDir();
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++files;
        EXPECT_EQ(e.path().parent_path(), dir);
    }
    EXPECT_EQ(files, 1);
    EXPECT_FALSE(fs::exists(env.root() / "escape"));
}

// A runtime folder that is not the user's own is an error of its own, not "another instance runs".
TEST_F(Instance, AnUnusableRuntimeFolderIsNotAnotherInstance) {
    const fs::path planted = env.root() / "run" / "corvalin-cv5";
    fs::create_directories(planted);
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    // Handing the folder to another user id must make the lock fail with a reason naming the
    // folder. It must not report another instance.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    NamedMutex m(kName);
    EXPECT_FALSE(m.owned());
    EXPECT_FALSE(m.alreadyExisted());
    EXPECT_TRUE(m.failed());
    EXPECT_NE(m.failure().find(planted.string()), std::string::npos) << m.failure();
}

// A socket path longer than a socket address holds: the receiver is not valid and says why.
TEST_F(Instance, AReceiverWhosePathDoesNotFitSaysSo) {
    // A 100-character folder name pushes the socket path past what a socket address holds. The
    // receiver must fail, while the lock in the same folder still works.
    const fs::path longRun = env.root() / std::string(100, 'r');
    fs::create_directories(longRun);
    ::chmod(longRun.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", longRun.c_str(), 1);
    InstanceReceiver r(kMsgName);
    EXPECT_FALSE(r.isValid());
    EXPECT_NE(r.failure().find("108 bytes"), std::string::npos) << r.failure();
    EXPECT_TRUE(NamedMutex(kName).owned()) << "the lock has no such limit";
}

TEST_F(Instance, RegisteredMessageIds) {
    const std::uint32_t id = registerMessage(kMsgName);
    EXPECT_GE(id, 0xC000u);
    EXPECT_LE(id, 0xFFFFu);
    EXPECT_EQ(registerMessage(kMsgName), id);
    EXPECT_EQ(registerMessage("{0da2708e-5114-41B5-80d8-719b76e078fb}_CERTMOOR_single_instance_msgid"), id);
    EXPECT_NE(registerMessage("0x06c0434e,0x9a1f,0x4bdf,0x81, 0xc4, 0xf7, 0x81, 0x4f, 0x14, 0x38, 0x8f"), id);
    EXPECT_EQ(registerMessage(""), 0u);
}

TEST_F(Instance, BroadcastReachesEveryReceiver) {
    InstanceReceiver local(kMsgName);
    ASSERT_TRUE(local.isValid());
    Pipe ready, results;
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            InstanceReceiver r(kMsgName);
            // Each child signals only after its receiver exists, so the broadcast cannot run
            // before both are listening.
            ready.put(r.isValid() ? 'y' : 'n');
            InstanceMessage m;
            bool got = r.waitMessage(m, kGenerous);
            results.put(got && m.wParam == 3 && m.lParam == -5 ? 'y' : 'n');
            _exit(0);
        }
        children.push_back(pid);
    }
    for (size_t i = 0; i < children.size(); ++i)
        ASSERT_EQ(ready.get(), 'y');

    // The result counts receivers reached: the local one plus two children makes 3.
    EXPECT_EQ(broadcastMessage(kMsgName, 3, -5), 3);
    InstanceMessage m;
    ASSERT_TRUE(local.waitMessage(m, kGenerous));
    EXPECT_EQ(m.id, registerMessage(kMsgName));
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_EQ(m.lParam, -5);
    EXPECT_EQ(m.senderPid, ::getpid());
    for (size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(results.get(), 'y');
    for (pid_t pid : children)
        EXPECT_EQ(waitExit(pid), 0);
    // readMessage returns false when nothing more is queued, so each receiver got one frame only.
    EXPECT_FALSE(local.readMessage(m)); // exactly one frame each
}

TEST_F(Instance, StaleSocketsAreRemovedAndFolderIsPrivate) {
    EXPECT_EQ(broadcastMessage(kMsgName, 1, 0), 0); // nobody listens yet
    Pipe ready;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit skips the destructor, so the socket file stays with nobody behind it. The next
        // broadcast must remove it and count no one reached.
        InstanceReceiver r(kMsgName); // never destroyed: _exit leaves its socket file behind
        ready.put(r.isValid() ? 'y' : 'n');
        _exit(0);
    }
    ASSERT_EQ(ready.get(), 'y');
    EXPECT_EQ(waitExit(pid), 0);
    const fs::path folder = messageFolder(kMsgName);
    ASSERT_FALSE(fs::is_empty(folder));
    EXPECT_EQ(broadcastMessage(kMsgName, 1, 0), 0);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(isPrivateDir(folder));

    // A folder others could reach is not used.
    ::chmod(folder.c_str(), 0755);
    // Once the folder is opened to others, broadcasting answers -1, and a new receiver refuses to
    // start.
    EXPECT_EQ(broadcastMessage(kMsgName, 1, 0), -1);
    EXPECT_FALSE(InstanceReceiver(kMsgName).isValid());
}

TEST_F(Instance, ReceiverDropsMalformedFrames) {
    InstanceReceiver r(kMsgName);
    ASSERT_TRUE(r.isValid());
    sendRaw(r.socketPath(), "short");
    // A frame carrying another name's id is dropped like the short one. Both are counted, and the
    // valid frame sent after them is still delivered.
    sendRaw(r.socketPath(), encodeInstanceFrame(registerMessage("other name"), 1, 0));
    ASSERT_EQ(broadcastMessage(kMsgName, 9, 0), 1);
    InstanceMessage m;
    ASSERT_TRUE(r.waitMessage(m, kGenerous));
    EXPECT_EQ(m.wParam, 9u);
    EXPECT_EQ(r.droppedCount(), 2);
}

TEST_F(Instance, ReceiverRefusesAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    InstanceReceiver r(kMsgName);
    ASSERT_TRUE(r.isValid());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Reach the socket while still root, then become another user and send a well-formed frame.
        int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, r.socketPath().c_str(), sizeof addr.sun_path - 1);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            _exit(10);
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(11);
        const std::string frame = encodeInstanceFrame(registerMessage(kMsgName), 1, 0);
        // Exit codes 10, 11 and 12 name the step that failed: connecting, dropping privileges, or
        // sending.
        _exit(::send(s, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size()) ? 0 : 12);
    }
    ASSERT_EQ(waitExit(pid), 0);
    ASSERT_EQ(broadcastMessage(kMsgName, 7, 0), 1);
    InstanceMessage m;
    ASSERT_TRUE(r.waitMessage(m, kGenerous));
    EXPECT_EQ(m.wParam, 7u); // the foreign "quit" never arrived
    // The foreign frame arrived first but was counted as dropped. Only the broadcast with 7 was
    // delivered.
    EXPECT_EQ(r.droppedCount(), 1);
}
