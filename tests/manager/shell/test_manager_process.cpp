// The manager program as a user starts it: single instance, "-t", start-up failures.
#include "manager_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "vtoken_fixture.h"

namespace {

// Upper bound in milliseconds for waits on processes and files, longer than in the in-process
// tests.
constexpr int kWaitMs = 60000;
namespace fs = std::filesystem;

// Reads a whole file as bytes; a file that does not exist gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ManagerProcessTest : public cv5test::VTokenFixture {
protected:
    // Every test gets its own runtime, root and data directories under tempDir. env_ points the
    // manager at them, uses the offscreen Qt platform and sets CV5_AUTO_DISMISS_MS to 0; one test
    // removes that variable to keep a message open.
    void SetUp() override {
        VTokenFixture::SetUp();
        const fs::path base = tempDir().path();
        fs::create_directories(base / "run");
        ::chmod((base / "run").c_str(), 0700);
        fs::create_directories(base / "root");
        fs::create_directories(base / "data");
        env_ = {{"XDG_RUNTIME_DIR", (base / "run").string()},
                {"CV5_ROOT", (base / "root").string()},
                {"XDG_DATA_HOME", (base / "data").string()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"CV5_AUTO_DISMISS_MS", "0"}};
    }
    // Returns a copy of env_ in which the entries of extra add to or replace those with the same
    // keys.
    std::map<std::string, std::string> envWith(const std::map<std::string, std::string>& extra) const {
        auto env = env_;
        for (const auto& [k, v] : extra)
            env[k] = v;
        return env;
    }
    fs::path file(const char* name) const { return tempDir().path() / name; }
    std::string manager(const char* name = "CV5_Manager") const { return cv5test::binPath(name); }

    // Starts a manager and waits until its main window is shown.
    void startFirst(ManagerProcess& first) {
        ASSERT_TRUE(first.start(manager(), {}, envWith({{"CV5_READY_FILE", file("ready1").string()}})));
        ASSERT_TRUE(waitForFile(file("ready1").string(), kWaitMs));
    }

    std::map<std::string, std::string> env_;
};

// A second manager in the same runtime directory exits with code 0 without writing its ready file
// or a message log. The first one keeps running and still answers SIGTERM with a normal exit.
TEST_F(ManagerProcessTest, SecondManagerEndsAtOnceAndFirstIsUntouched) {
    createToken("PROC01", 1);
    ManagerProcess first;
    startFirst(first);

    const auto second = cv5test::runProgram(
        manager(), {},
        envWith({{"CV5_READY_FILE", file("ready2").string()}, {"CV5_MESSAGE_LOG", file("log2").string()}}));
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_FALSE(fs::exists(file("ready2"))) << "the second manager opened a window";
    EXPECT_FALSE(fs::exists(file("log2"))) << "the second manager showed a message";
    EXPECT_TRUE(first.running());

    // The first still reacts: it ends in order on a terminate request.
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(first.waitExit(kWaitMs, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct TerminateCase {
    const char* image;
    const char* flag;
};

void PrintTo(const TerminateCase& c, std::ostream* os) {
    *os << c.image << " " << c.flag;
}

class TerminateSwitch : public ManagerProcessTest, public ::testing::WithParamInterface<TerminateCase> {};

// Runs "-t" or "-T", from either program, and checks that the running manager exits normally
// rather than being killed.
TEST_P(TerminateSwitch, EndsRunningManagerInOrder) {
    createToken("PROC02", 1);
    ManagerProcess first;
    startFirst(first);

    // The caller uses env_ unchanged, so it shares the first manager's runtime directory.
    const auto caller = cv5test::runProgram(manager(GetParam().image), {GetParam().flag}, env_);
    EXPECT_EQ(caller.exitCode, 0) << caller.output;
    int status = 0;
    ASSERT_TRUE(first.waitExit(kWaitMs, status));
    // Closed its window and ended normally, not killed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The single-instance lock went with it: a new manager starts.
    ManagerProcess next;
    // The new manager writing its ready file shows that the single-instance lock was released.
    ASSERT_TRUE(next.start(manager(), {}, envWith({{"CV5_READY_FILE", file("ready3").string()}})));
    EXPECT_TRUE(waitForFile(file("ready3").string(), kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Names, TerminateSwitch,
                         ::testing::Values(TerminateCase{"CV5_Manager", "-t"},
                                           TerminateCase{"CV5_Manager", "-T"},
                                           TerminateCase{"CV5_Manager_ADMIN", "-t"}));

TEST_F(ManagerProcessTest, TerminateSwitchWorksWithoutTheModule) {
    createToken("PROC08", 1);
    ManagerProcess first;
    startFirst(first);
    // "-t" is handled before the module is loaded: a copy with no module beside it still ends the manager.
    const fs::path lone = tempDir().path() / "lone";
    fs::create_directories(lone);
    fs::copy_file(manager(), lone / "CV5_Manager");
    const auto caller = cv5test::runProgram((lone / "CV5_Manager").string(), {"-t"},
                                            envWith({{"CV5_MESSAGE_LOG", file("log").string()}}));
    EXPECT_EQ(caller.exitCode, 0) << caller.output;
    int status = 0;
    ASSERT_TRUE(first.waitExit(kWaitMs, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // No log file means the caller showed no message.
    EXPECT_FALSE(fs::exists(file("log")));
}

// With no manager running, "-t" still exits with code 0 and opens no window.
TEST_F(ManagerProcessTest, TerminateSwitchAloneEndsTheCaller) {
    createToken("PROC03", 1);
    const auto caller =
        cv5test::runProgram(manager(), {"-t"}, envWith({{"CV5_READY_FILE", file("ready").string()}}));
    EXPECT_EQ(caller.exitCode, 0) << caller.output;
    EXPECT_FALSE(fs::exists(file("ready")));
}

// A caller with a different XDG_RUNTIME_DIR does not reach the first manager, which keeps running.
TEST_F(ManagerProcessTest, ManagerOfAnotherSessionIsLeftAlone) {
    createToken("PROC04", 1);
    ManagerProcess first;
    startFirst(first);
    const fs::path otherRun = tempDir().path() / "run-other";
    fs::create_directories(otherRun);
    ::chmod(otherRun.c_str(), 0700);
    const auto caller =
        cv5test::runProgram(manager(), {"-t"}, envWith({{"XDG_RUNTIME_DIR", otherRun.string()}}));
    EXPECT_EQ(caller.exitCode, 0) << caller.output;
    EXPECT_TRUE(first.running());
}

// The log must hold exactly one line, of kind "error" and key 5000 separated by a tab; the program
// still exits with code 0 and writes no ready file.
TEST_F(ManagerProcessTest, MissingModuleShowsExactlyKey5000) {
    // A copy of the program without the module beside it cannot load it.
    const fs::path lone = tempDir().path() / "lone";
    fs::create_directories(lone);
    fs::copy_file(manager(), lone / "CV5_Manager");
    const auto result = cv5test::runProgram(
        (lone / "CV5_Manager").string(), {},
        envWith({{"CV5_MESSAGE_LOG", file("log").string()}, {"CV5_READY_FILE", file("ready").string()}}));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readFile(file("log")), "error\t5000\n");
    EXPECT_FALSE(fs::exists(file("ready")));
}

TEST_F(ManagerProcessTest, FailingModuleInitialisationShowsKey5000Once) {
    createToken("PROC07", 1);
    // Makes C_Initialize fail with this code; the log still holds key 5000 exactly once.
    setFault("C_Initialize", 0x6);
    const auto result = cv5test::runProgram(
        manager(), {},
        envWith({{"CV5_MESSAGE_LOG", file("log").string()}, {"CV5_READY_FILE", file("ready").string()}}));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readFile(file("log")), "error\t5000\n");
    EXPECT_FALSE(fs::exists(file("ready")));
}

TEST_F(ManagerProcessTest, FailingSlotListShowsKey5001) {
    createToken("PROC05", 1);
    // A failing C_GetSlotList leads to key 5001 instead.
    setFault("C_GetSlotList", 0x5);
    const auto result = cv5test::runProgram(
        manager(), {},
        envWith({{"CV5_MESSAGE_LOG", file("log").string()}, {"CV5_READY_FILE", file("ready").string()}}));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readFile(file("log")), "error\t5001\n");
    EXPECT_FALSE(fs::exists(file("ready")));
}

// With CV5_AUTO_DISMISS_MS removed, the start-up message stays open. The log file appears while
// the process keeps running, and then "-t" ends it with a normal exit.
TEST_F(ManagerProcessTest, TerminateRequestClosesAnOpenStartUpMessage) {
    createToken("PROC06", 1);
    setFault("C_GetSlotList", 0x5);
    auto env = envWith({{"CV5_MESSAGE_LOG", file("log").string()}});
    env.erase("CV5_AUTO_DISMISS_MS");
    ManagerProcess manager;
    ASSERT_TRUE(manager.start(this->manager(), {}, env));
    ASSERT_TRUE(waitForFile(file("log").string(), kWaitMs));
    ASSERT_TRUE(manager.running());
    // The caller uses env_, so it shares the first manager's runtime directory.
    const auto caller = cv5test::runProgram(this->manager(), {"-t"}, env_);
    EXPECT_EQ(caller.exitCode, 0) << caller.output;
    int status = 0;
    ASSERT_TRUE(manager.waitExit(kWaitMs, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
