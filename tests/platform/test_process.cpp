/*
 * Tests process listing, image-name comparison and terminateProcess, using real child processes on
 * a POSIX system. forkSleeper returns only after the child reports through a pipe that it has set
 * up its signal handling and identity, so the tests never race the child's setup. The termination
 * tests cover the Ended, StillRunning, NotPermitted and NotFound results. Forked children are
 * reaped with waitpid, and a refused target is killed by the test itself.
 */
#include "platform/process.h"
#include "platform/shell.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cv5::platform;
using namespace std::chrono_literals;

namespace {

// Returns a pointer into list, which is valid only while that vector lives and is unchanged.
const ProcessEntry* findPid(const std::vector<ProcessEntry>& list, pid_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    return it == list.end() ? nullptr : &*it;
}

// A child that ignores SIGTERM (or runs as another user) and waits to be killed.
pid_t forkSleeper(bool ignoreTerm, uid_t asUser) {
    // The pipe lets the parent wait until the child is ready; a failed pipe gives -1 before
    // anything is forked.
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (ignoreTerm)
            ::signal(SIGTERM, SIG_IGN);
        // Drops supplementary groups, then the group ids, then the user ids, the user last because
        // once it changes the process may no longer change the others; any failure exits before
        // writing, so the parent sees no 'y'.
        if (asUser != ::geteuid() && (setgroups(0, nullptr) != 0 || setresgid(asUser, asUser, asUser) != 0 ||
                                      setresuid(asUser, asUser, asUser) != 0))
            _exit(1);
        char c = 'y';
        (void)!::write(ready[1], &c, 1);
        // Sleeps until a signal ends it.
        for (;;)
            ::pause();
    }
    // The parent closes its write end first, so read sees end of file if the child exits without
    // writing; c stays 0 and the result is -1.
    char c = 0;
    ::close(ready[1]);
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    return c == 'y' ? pid : -1;
}

} // namespace

TEST(Process, ListFindsThisProcessByImageNameIgnoringCase) {
    // Name of the running test binary, upper-cased below to check that matching ignores case.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    std::string upper = exe;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });

    const auto list = listProcesses();
    const ProcessEntry* self = findPid(list, selfPid());
    ASSERT_NE(self, nullptr);
    // sameImageName must match the listed name against the upper-cased file name.
    EXPECT_TRUE(sameImageName(self->imageName, upper)) << self->imageName;
    EXPECT_EQ(self->parentPid, ::getppid());
    EXPECT_EQ(self->uid, ::getuid());
    // Exactly one entry carries this pid, so the listing holds no duplicates.
    const auto matches = std::count_if(list.begin(), list.end(), [&](const ProcessEntry& e) {
        return sameImageName(e.imageName, upper) && e.pid == selfPid();
    });
    EXPECT_EQ(matches, 1);
    // The listing must come sorted by ascending pid.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
}

// Only ASCII letters fold: a trailing space, a longer name or differently cased non-ASCII bytes
// all count as different.
TEST(Process, ImageNamesCompareIgnoringAsciiCase) {
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"CV5_Manager", "cv5_manager", true},
        {"CV5_Manager_ADMIN", "cv5_manager_admin", true},
        {"CV5_Manager", "CV5_Manager_ADMIN", false},
        {"CV5_Manager", "CV5_Manager ", false},
        {"\xC3\xA9", "\xC3\x89", false}, // only ASCII folds
        {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sameImageName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Process, TerminateEndsADetachedProgram) {
    StartResult started = startDetached("sleep", {"300"});
    ASSERT_TRUE(started) << started.error;
    auto list = listProcesses();
    const ProcessEntry* entry = findPid(list, started.pid);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(sameImageName(entry->imageName, "SLEEP"));
    EXPECT_NE(entry->parentPid, selfPid()); // detached: not our child

    // Default termination ends the detached sleep within 30 s, after which its pid is gone from
    // the listing.
    EXPECT_EQ(terminateProcess(started.pid, 30s), TerminateResult::Ended);
    EXPECT_EQ(findPid(listProcesses(), started.pid), nullptr);
}

TEST(Process, SigkillOnlyWhenAsked) {
    pid_t pid = forkSleeper(true, ::geteuid());
    ASSERT_GT(pid, 0);
    // The child ignores SIGTERM, so without the force flag the 200 ms wait runs out and it is
    // still running; with the flag it ends, and the wait status shows SIGKILL.
    EXPECT_EQ(terminateProcess(pid, 200ms, false), TerminateResult::StillRunning);
    EXPECT_NE(findPid(listProcesses(), pid), nullptr);
    EXPECT_EQ(terminateProcess(pid, 200ms, true), TerminateResult::Ended);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Process, RefusesOtherUsersAndItself) {
    // The test's own pid is refused; 0 and -1, which kill() would treat as process groups, are
    // reported as not found.
    EXPECT_EQ(terminateProcess(selfPid(), 1s), TerminateResult::NotPermitted);
    EXPECT_EQ(terminateProcess(0, 1s), TerminateResult::NotFound);
    EXPECT_EQ(terminateProcess(-1, 1s), TerminateResult::NotFound);
    // Without root the test looks for any process of another user; as root it forks one that
    // switches to uid 65534.
    if (::geteuid() != 0) {
        // Without root we cannot make another user's process; use one that exists, if any.
        const auto list = listProcesses();
        auto other = std::find_if(list.begin(), list.end(),
                                  [](const ProcessEntry& e) { return e.uid != ::geteuid(); });
        if (other == list.end())
            GTEST_SKIP() << "no process of another user to try";
        EXPECT_EQ(terminateProcess(other->pid, 1s), TerminateResult::NotPermitted);
        return;
    }
    pid_t pid = forkSleeper(false, 65534);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(terminateProcess(pid, 1s, true), TerminateResult::NotPermitted);
    // Signal 0 only checks that the pid exists, showing that the refused process still runs.
    EXPECT_EQ(::kill(pid, 0), 0); // untouched
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}
