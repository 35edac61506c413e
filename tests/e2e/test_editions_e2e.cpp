// CV5_voruv and certmoor on one desktop: one edition at a time, each answering only its own "-t".

#include "e2e_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace cv5e2e;
namespace fs = std::filesystem;

namespace {

const char* kSettings = "[Others]\nshow_voruv_logo=1\nshow_msg=1\nshow_always=1\n";

class EditionsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/xwininfo"})
            if (!fs::exists(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
    }

    void open(bool withTray) {
        session = std::make_unique<Session>(withTray);
        ASSERT_TRUE(session->ok()) << session->failure();
        ASSERT_TRUE(session->writeSettings(kSettings));
    }
    bool start(Child& d, const std::string& program) {
        const int err = ::open(errorsOf(program).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool started =
            d.start(bin(program), {},
                    session->env({{"CV5_MESSAGE_LOG", (session->root() / "messages.log").string()},
                                  {"CV5_AUTO_DISMISS_MS", "500"}}),
                    -1, err);
        if (err >= 0)
            ::close(err);
        return started;
    }
    std::filesystem::path errorsOf(const std::string& program) const {
        return session->root() / (program + ".err");
    }
    // What a program wrote to standard error, and the session's message log, for a failure's report.
    std::string evidence(const std::string& program) const {
        auto read = [](const std::filesystem::path& p) {
            std::ifstream in(p);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        return "\n" + program + " standard error:\n" + read(errorsOf(program)) + "\nmessages:\n" +
               read(session->root() / "messages.log");
    }
    std::size_t icons() { return session->trayIcons().size(); }

    std::unique_ptr<Session> session;
};

bool endedCleanly(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string describe(const std::optional<int>& status) {
    if (!status)
        return "still running";
    if (WIFSIGNALED(*status))
        return "killed by signal " + std::to_string(WTERMSIG(*status));
    return "exit status " + std::to_string(WEXITSTATUS(*status));
}

// The editions keep the same "MY" entries, so only one of them runs in a session: the one that starts
// second ends at once and silently, as a second instance does (it never runs, so it never purges the
// entries of the one that serves the token); the other edition's "-t" does not end the one that runs.
TEST_F(EditionsE2E, OneEditionPerSessionAndEachAnswersOnlyItsOwnTerminate) {
    for (const bool earlierFirst : {true, false}) {
        const std::string firstName = earlierFirst ? "certmoor" : "CV5_voruv";
        const std::string otherName = earlierFirst ? "CV5_voruv" : "certmoor";
        SCOPED_TRACE(firstName + " first");
        ASSERT_NO_FATAL_FAILURE(open(true));
        Child first;
        ASSERT_TRUE(start(first, firstName));
        ASSERT_TRUE(waitFor([&] { return icons() == 1; }));

        // The other edition, and a second start of the same one, end at once with status 0.
        for (const std::string& program : {otherName, firstName}) {
            const RunResult second = session->run(bin(program), {}, 5000);
            EXPECT_EQ(second.status, 0) << program;
        }
        EXPECT_TRUE(first.running());
        EXPECT_EQ(icons(), 1u);

        // The other edition's "-t" reaches nobody: the first one keeps running.
        EXPECT_EQ(session->run(bin(otherName), {"-t"}, 5000).status, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(first.running()) << firstName << " ended on the other edition's -t";
        EXPECT_EQ(icons(), 1u);

        EXPECT_EQ(session->run(bin(firstName), {"-t"}, 5000).status, 0);
        const auto end = first.waitExit(10000);
        EXPECT_TRUE(endedCleanly(end))
            << firstName << " did not end on its own -t: " << describe(end) << evidence(firstName);
        EXPECT_TRUE(waitFor([&] { return icons() == 0; }));

        // Once it has ended, the other edition starts.
        Child other;
        ASSERT_TRUE(start(other, otherName));
        EXPECT_TRUE(waitFor([&] { return icons() == 1; }))
            << otherName << " did not start after " << firstName;
        EXPECT_EQ(session->run(bin(otherName), {"-t"}, 5000).status, 0);
        EXPECT_TRUE(endedCleanly(other.waitExit(10000)));
        session.reset();
    }
}

} // namespace
