// Starting a program with an argument vector and ending it, on every backend: the peer program records
// what it was given, so quoting faults show as changed arguments.
#include "peer.h"
#include "platform/process.h"
#include "platform/shell.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace cv5::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The peer writes a temporary and renames it, so the file appears complete; a reader that meets it while
// another process still holds it open (Windows refuses the open then) tries again.
std::string awaitFile(const fs::path& p) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string text;
    while (text.empty() && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        if (text.empty())
            std::this_thread::sleep_for(10ms);
    }
    return text;
}

struct TempDir {
    fs::path path = fs::temp_directory_path() /
                    ("cv5-start-" + std::to_string(selfPid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempDir() { fs::create_directories(path / "work dir"); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const ProcessEntry* findPid(const std::vector<ProcessEntry>& list, pid_t pid) {
    for (const auto& e : list)
        if (e.pid == pid)
            return &e;
    return nullptr;
}

} // namespace

TEST(StartProcess, ArgumentsArriveExactlyAndTheFolderIsSet) {
    TempDir dir;
    const fs::path out = dir.path / "recorded";
    const std::vector<std::string> args = {"record",
                                           out.string(),
                                           "a b",
                                           "",
                                           "c",
                                           "quote\"d",
                                           "back\\slash\\",
                                           "tail\\\"q",
                                           "\\\\server\\share\\",
                                           "x y\\",
                                           "tab\there",
                                           "%PATH%",
                                           "$(id) `id` |cat *;&"};
    StartResult r = startDetached(cv5::test::peerProgram().string(), args, (dir.path / "work dir").string());
    ASSERT_TRUE(r) << r.error;
    std::string expected =
        std::to_string(args.size() - 2) + "\n" + fs::canonical(dir.path / "work dir").string() + "\n";
    for (size_t i = 2; i < args.size(); ++i)
        expected += "[" + args[i] + "]";
    EXPECT_EQ(awaitFile(out), expected);

    StartResult missing = startDetached((dir.path / "no-such-program").string(), {});
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error, 0);
    StartResult badDir =
        startDetached(cv5::test::peerProgram().string(), {"sleep"}, (dir.path / "nowhere").string());
    EXPECT_FALSE(badDir);
    EXPECT_NE(badDir.error, 0);
    EXPECT_FALSE(startDetached("", {}));
}

TEST(StartProcess, AStartedProgramIsListedAndEnded) {
    StartResult r = startDetached(cv5::test::peerProgram().string(), {"sleep"});
    ASSERT_TRUE(r) << r.error;
    auto list = listProcesses();
    const ProcessEntry* entry = findPid(list, r.pid);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(sameImageName(entry->imageName, "CV5_PLATFORM_PEER")) << entry->imageName;
    const ProcessEntry* self = findPid(list, selfPid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(entry->uid, self->uid); // the same user (on Windows: the same session)

    EXPECT_EQ(terminateProcess(selfPid(), 1s), TerminateResult::NotPermitted);
    EXPECT_EQ(terminateProcess(0, 1s), TerminateResult::NotFound);
    // The peer may ignore the orderly request (a program without windows does on Windows).
    EXPECT_EQ(terminateProcess(r.pid, 1s, true), TerminateResult::Ended);
    EXPECT_EQ(findPid(listProcesses(), r.pid), nullptr);
}

TEST(StartProcess, OpenUrlRefusesWhatIsNoAddress) {
    EXPECT_FALSE(openUrl(""));
    EXPECT_EQ(openUrl("--help").error, EINVAL);
#ifdef _WIN32
    // ShellExecute would run a program or open a file given in place of an address.
    if (std::getenv("CV5_URL_OPENER") == nullptr) {
        for (const char* notWeb : {"C:\\Windows\\System32\\cmd.exe", "cmd.exe", "file:///C:/Windows/win.ini",
                                   "\\\\server\\share\\x.exe"})
            EXPECT_EQ(openUrl(notWeb).error, EINVAL) << notWeb;
    }
#endif
}
