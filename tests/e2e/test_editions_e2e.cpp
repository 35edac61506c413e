// CV5_voruv and certmoor on one desktop: different instance names, so each keeps its own single
// instance beside the other and each answers only its own "-t".

#include "e2e_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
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

TEST_F(EditionsE2E, EachEditionKeepsItsInstanceAndAnswersOnlyItsOwnTerminate) {
    // Either edition may be the one asked to end first.
    for (const bool earlierFirst : {true, false}) {
        SCOPED_TRACE(earlierFirst ? "certmoor -t first" : "CV5_voruv -t first");
        ASSERT_NO_FATAL_FAILURE(open(true));
        Child current, earlier;
        ASSERT_TRUE(start(current, "CV5_voruv"));
        ASSERT_TRUE(waitFor([&] { return icons() == 1; }));
        ASSERT_TRUE(start(earlier, "certmoor"));
        ASSERT_TRUE(waitFor([&] { return icons() == 2; })) << "certmoor did not start beside CV5_voruv";

        // A second start of either edition ends at once; both first instances stay.
        for (const char* program : {"CV5_voruv", "certmoor"}) {
            const RunResult second = session->run(bin(program), {}, 5000);
            EXPECT_EQ(second.status, 0) << program;
        }
        EXPECT_TRUE(current.running());
        EXPECT_TRUE(earlier.running());
        EXPECT_EQ(icons(), 2u);

        Child& first = earlierFirst ? earlier : current;
        Child& other = earlierFirst ? current : earlier;
        const std::string firstName = earlierFirst ? "certmoor" : "CV5_voruv";
        const std::string otherName = earlierFirst ? "CV5_voruv" : "certmoor";

        EXPECT_EQ(session->run(bin(firstName), {"-t"}, 5000).status, 0);
        const auto firstEnd = first.waitExit(10000);
        EXPECT_TRUE(endedCleanly(firstEnd))
            << firstName << " did not end on its own -t: " << describe(firstEnd) << evidence(firstName);
        EXPECT_TRUE(waitFor([&] { return icons() == 1; }));
        EXPECT_TRUE(other.running()) << otherName << " ended on the other edition's -t";

        EXPECT_EQ(session->run(bin(otherName), {"-t"}, 5000).status, 0);
        const auto otherEnd = other.waitExit(10000);
        EXPECT_TRUE(endedCleanly(otherEnd))
            << otherName << " did not end on its own -t: " << describe(otherEnd) << evidence(otherName);
        EXPECT_TRUE(waitFor([&] { return icons() == 0; }));
        session.reset();
    }
}

} // namespace
