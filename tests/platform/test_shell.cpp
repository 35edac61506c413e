/*
 * Tests openUrl and startDetached by running a shell script that records its argument count,
 * working folder and each argument in brackets. The script runs as a separate process, so each
 * test polls for its output file with awaitFile before comparing. openUrl reaches the recorder
 * through the CV5_URL_OPENER environment variable, and every test keeps a TempEnv whose root holds
 * the script and its output.
 */
#include "platform/shell.h"
#include "temp_env.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace cv5::platform;
namespace fs = std::filesystem;

namespace {

// The recorder writes its file under a temporary name and renames it, so a complete file appears at once.
fs::path writeRecorder(const fs::path& dir, const fs::path& out) {
    // The output is $#, then pwd, then each argument in brackets with no separator: "a b", "", "c"
    // give 3, the folder, and [a b][][c].
    const fs::path script = dir / "recorder.sh";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "{ printf '%s\\n' \"$#\"; pwd; for a in \"$@\"; do printf '[%s]' \"$a\"; done; } > '"
        << out.string() << ".tmp'\n"
        << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    return script;
}

// Waits until the file exists (generously: the machine may be busy), then returns its text.
std::string awaitFile(const fs::path& p) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // After the deadline the loop returns whatever is there, an empty string if nothing, so a
    // timeout fails the comparison instead of hanging.
    while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(Shell, OpenUrlPassesTheAddressVerbatimAsOneArgument) {
    cv5::test::TempEnv env;
    const fs::path out = env.root() / "opened";
    ::setenv("CV5_URL_OPENER", writeRecorder(env.root(), out).c_str(), 1);
    // Spaces, quotes and shell operators: if any shell parsed the address, touch would create the
    // file checked below.
    const std::string url = "http://example.org/a b?q=\"x\"&y='z';touch /tmp/cv5-never $(id) `id` |cat *";
    StartResult r = openUrl(url);
    ASSERT_TRUE(r) << r.error;
    const std::string text = awaitFile(out);
    EXPECT_EQ(text.substr(0, 2), "1\n") << text;
    EXPECT_NE(text.find("[" + url + "]"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists("/tmp/cv5-never"));
}

TEST(Shell, OpenUrlRefusesOptionsAndEmptyAddresses) {
    cv5::test::TempEnv env;
    ::setenv("CV5_URL_OPENER", "/bin/true", 1);
    EXPECT_FALSE(openUrl(""));
    // An address that starts with a dash is refused with EINVAL.
    EXPECT_EQ(openUrl("--help").error, EINVAL);
}

TEST(Shell, StartDetachedInAFolderAndReportsFailures) {
    cv5::test::TempEnv env;
    const fs::path out = env.root() / "started";
    const fs::path script = writeRecorder(env.root(), out);
    fs::create_directories(env.root() / "work dir");
    // The empty argument must still reach the script as one argument of its own.
    StartResult r = startDetached(script.string(), {"a b", "", "c"}, (env.root() / "work dir").string());
    ASSERT_TRUE(r) << r.error;
    const std::string text = awaitFile(out);
    EXPECT_EQ(text, "3\n" + (env.root() / "work dir").string() + "\n[a b][][c]") << text;

    // A missing program and a missing folder are both reported as ENOENT.
    StartResult missing = startDetached((env.root() / "no-such-program").string(), {});
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error, ENOENT);
    StartResult badDir = startDetached(script.string(), {}, (env.root() / "no-such-dir").string());
    EXPECT_FALSE(badDir);
    EXPECT_EQ(badDir.error, ENOENT);
    EXPECT_FALSE(startDetached("", {}));
}
